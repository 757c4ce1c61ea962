// A check that ignores a result of the runner, one way per IGNORED_CASE: none
// of them may build, since a forgotten VORN_TRY would let a failing check pass.
// IGNORED_CASE 0 uses every result and builds.
#include "vorn/errors.hpp"
#include "vorn/expect.hpp"

namespace {

using vorn_runner::CheckResult;
using vorn_runner::Error;

CheckResult helper() { return {}; }
vorn_runner::Result<int> count() { return 3; }

CheckResult check() {
#if IGNORED_CASE == 1
    vorn_runner::expect(1 + 1 == 3);
#elif IGNORED_CASE == 2
    vorn_runner::expectApproxEqAbs(1.0, 3.0, 0.5);
#elif IGNORED_CASE == 3
    vorn_runner::expectError(Error::ZeroVector, CheckResult{});
#elif IGNORED_CASE == 4
    vorn_runner::fail(Error::TestUnexpectedResult);
#elif IGNORED_CASE == 5
    helper();
#elif IGNORED_CASE == 6
    count();
#else
    VORN_TRY(vorn_runner::expect(1 + 1 == 2));
    VORN_TRY(vorn_runner::expectApproxEqAbs(1.0, 1.25, 0.5));
    VORN_TRY(vorn_runner::expectError(Error::ZeroVector, CheckResult{vorn::unexpected(Error::ZeroVector)}));
    VORN_TRY(helper());
    const auto n = count();
    VORN_TRY(n);
    if (*n != 3) return vorn_runner::fail(Error::TestUnexpectedResult);
#endif
    return {};
}

}  // namespace

int main() { return check().has_value() ? 0 : 1; }
