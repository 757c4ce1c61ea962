// Must not compile: a singular literal is rejected when the program is built.
// LITERAL_CASE selects which singular literal: 1 a repeated row (determinant 0),
// 2 a determinant of 1e-16, 3 a NaN entry, 4 an infinite entry.
#include <limits>

#include "vorn_kernel.hpp"

namespace {
#if LITERAL_CASE == 1
constexpr vorn_kernel::RowMajor4 kLiteral = {{{1, 2, 3, 4}, {0, 1, 0, 0}, {1, 2, 3, 4}, {0, 0, 0, 1}}};
#elif LITERAL_CASE == 2
constexpr vorn_kernel::RowMajor4 kLiteral = {{{1e-4, 0, 0, 0}, {0, 1e-4, 0, 0}, {0, 0, 1e-4, 0}, {0, 0, 0, 1e-4}}};
#elif LITERAL_CASE == 3
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr vorn_kernel::RowMajor4 kLiteral = {{{1, 0, 0, 0}, {0, kNaN, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
#elif LITERAL_CASE == 4
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr vorn_kernel::RowMajor4 kLiteral = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, kInf}, {0, 0, 0, 1}}};
#else
#error "LITERAL_CASE must be 1, 2, 3 or 4"
#endif
}  // namespace

int main() { return vorn_kernel::pglFromHomogeneous(kLiteral).det() > 0.0 ? 0 : 1; }
