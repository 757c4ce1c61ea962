// Expectations.
#include <cmath>
#include <string>
#include <string_view>

#include "number_text.hpp"
#include "vorn/errors.hpp"
#include "vorn/expect.hpp"
#include "vorn/fatal.hpp"
#include "vorn/log.hpp"

namespace vorn_runner {

// Passes at once when ok holds. Otherwise it fails as TestUnexpectedResult at loc and prints no
// message of its own.
CheckResult expect(bool ok, SourceLocation loc) {
    if (ok) return {};
    return fail(Error::TestUnexpectedResult, loc);
}

namespace {
// Prints a failed expectation's message, then fails with `error` at `loc`.
CheckResult failWithMessage(const std::string& message, Error error, SourceLocation loc) {
    writeStderr(message);
    return fail(error, loc);
}

// "expected error.{expected}, found {found}\n".
CheckResult expectedErrorFound(Error expected, std::string_view found, Error error, SourceLocation loc) {
    // For example, expected ZeroVector and found "error.SingularMatrix" give "expected
    // error.ZeroVector, found error.SingularMatrix\n".
    std::string msg = "expected error.";
    msg += errorName(expected);
    msg += ", found ";
    msg += found;
    msg += "\n";
    return failWithMessage(msg, error, loc);
}

template <class F>
CheckResult approxEqAbs(F expected, F actual, F tolerance, SourceLocation loc) {
    // A negative tolerance is a misuse of the call, not a failed check, so it ends the process
    // through fatal instead of returning a failure.
    if (tolerance < F(0)) fatal("expectApproxEqAbs: tolerance below 0", loc);
    // Exact equality is tested first so that equal infinities pass: inf - inf is NaN, which no
    // tolerance would accept below.
    if (expected == actual) return {};
    // NaN never passes, since NaN == NaN is false above and NaN is excluded here. Example:
    // expected 1.0, actual 1.05, tolerance 0.1 gives |-0.05| <= 0.1, a pass.
    if (!std::isnan(expected) && !std::isnan(actual) && std::fabs(expected - actual) <= tolerance) return {};
    std::string msg = "actual ";
    msg += formatNumber(actual);
    msg += ", not within absolute tolerance ";
    msg += formatNumber(tolerance);
    msg += " of expected ";
    msg += formatNumber(expected);
    msg += "\n";
    return failWithMessage(msg, Error::TestExpectedApproxEqAbs, loc);
}
}  // namespace

CheckResult expectApproxEqAbs(double expected, double actual, double tolerance, SourceLocation loc) {
    return approxEqAbs(expected, actual, tolerance, loc);
}
CheckResult expectApproxEqAbs(float expected, float actual, float tolerance, SourceLocation loc) {
    return approxEqAbs(expected, actual, tolerance, loc);
}

namespace detail {
// The call returned an error other than the expected one. That error is shown as "error.{name}"
// and the check fails as TestExpectedError.
CheckResult expectErrorFoundError(Error expected, Error found, SourceLocation loc) {
    std::string found_text = "error.";
    found_text += errorName(found);
    return expectedErrorFound(expected, found_text, Error::TestExpectedError, loc);
}
// The call returned a value where an error was expected. The caller's text for that value is shown
// as it is, and the check fails as TestUnexpectedError.
CheckResult expectErrorFoundValue(Error expected, std::string_view found, SourceLocation loc) {
    return expectedErrorFound(expected, found, Error::TestUnexpectedError, loc);
}
}  // namespace detail

}  // namespace vorn_runner
