// Must compile and run: non-singular literals pass the build-time test, and the
// run-time result is the row-major transposition.
#include "vorn_kernel.hpp"

namespace {
constexpr vorn_kernel::RowMajor4 kDiag = {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};
// Negative determinant (-32) with every entry off the diagonal used.
constexpr vorn_kernel::RowMajor4 kGeneral = {{{2, 0, 1, 3}, {1, 1, 0, 2}, {0, 3, 1, 1}, {4, 1, 2, 0}}};
}  // namespace

int main() {
    const vorn_kernel::PGL4 d = vorn_kernel::pglFromHomogeneous(kDiag);
    const vorn_kernel::PGL4 g = vorn_kernel::pglFromHomogeneous(kGeneral);
    const bool ok = d.det() == 120.0 && g.det() == -32.0 && g.data == vorn_kernel::PGL4::fromRowMajor(kGeneral).data;
    return ok ? 0 : 1;
}
