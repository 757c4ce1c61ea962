// Must not compile: each of these singular literals is rejected when the
// program is built, and each is reported: a repeated row (determinant 0), a
// determinant of 1e-16, a NaN entry and an infinite entry.
#include <limits>

#include "vorn_kernel.hpp"

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr vorn_kernel::RowMajor4 kRepeatedRow = {{{1, 2, 3, 4}, {0, 1, 0, 0}, {1, 2, 3, 4}, {0, 0, 0, 1}}};
constexpr vorn_kernel::RowMajor4 kTinyDeterminant = {
    {{1e-4, 0, 0, 0}, {0, 1e-4, 0, 0}, {0, 0, 1e-4, 0}, {0, 0, 0, 1e-4}}};
constexpr vorn_kernel::RowMajor4 kNaNEntry = {{{1, 0, 0, 0}, {0, kNaN, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
constexpr vorn_kernel::RowMajor4 kInfiniteEntry = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, kInf}, {0, 0, 0, 1}}};
}  // namespace

int main() {
    const double sum = vorn_kernel::pglFromHomogeneous(kRepeatedRow).det() +
                       vorn_kernel::pglFromHomogeneous(kTinyDeterminant).det() +
                       vorn_kernel::pglFromHomogeneous(kNaNEntry).det() +
                       vorn_kernel::pglFromHomogeneous(kInfiniteEntry).det();
    return sum > 0.0 ? 0 : 1;
}
