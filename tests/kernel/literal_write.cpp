// A literal holds the rows that were tested when the program was built, and
// nothing can change them afterwards. WRITE_CASE 0 must compile (reading and
// copying); every other case writes to a literal and must not compile:
// 1 through the rows it reads, 2 one entry of them, 3 assigning another
// literal over it, 4 the stored rows themselves, 5 a literal made from rows
// known only at run time, 6 a literal made from the bytes of untested rows by
// std::bit_cast.
#include <bit>

#include "vorn_kernel.hpp"

namespace {
using vorn_kernel::NonSingularLiteral;
using vorn_kernel::RowMajor4;

constexpr RowMajor4 kIdentity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
constexpr RowMajor4 kDiag = {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};
}  // namespace

#if WRITE_CASE == 0
// A copy keeps the tested rows.
constexpr NonSingularLiteral kLiteral{kDiag};
constexpr NonSingularLiteral kCopy = kLiteral;
static_assert(kCopy.rows() == kDiag);
double read() { return vorn_kernel::pglFromHomogeneous(kCopy).det(); }
#elif WRITE_CASE == 1
void write() {
    NonSingularLiteral lit{kIdentity};
    for (auto& r : lit.rows()) r.fill(0.0);
}
#elif WRITE_CASE == 2
void write() {
    NonSingularLiteral lit{kIdentity};
    NonSingularLiteral copy = lit;
    copy.rows()[1][1] = 0.0;
}
#elif WRITE_CASE == 3
void write() {
    NonSingularLiteral lit{kIdentity};
    lit = NonSingularLiteral{kDiag};
}
#elif WRITE_CASE == 4
void write() {
    NonSingularLiteral lit{kIdentity};
    lit.rows_[0][0] = 0.0;
}
#elif WRITE_CASE == 5
void write(const RowMajor4& m) {
    const NonSingularLiteral lit{m};
    (void)vorn_kernel::pglFromHomogeneous(lit);
}
#elif WRITE_CASE == 6
void write() {
    const NonSingularLiteral lit = std::bit_cast<NonSingularLiteral>(RowMajor4{});
    (void)vorn_kernel::pglFromHomogeneous(lit);
}
#else
#error "WRITE_CASE must be 0 to 6"
#endif
