// Expectations, the error trace they start and VORN_TRY extends, and the text
// of values in their messages.
#pragma once

#include <concepts>
#include <span>
#include <string>
#include <string_view>

#include "vorn/errors.hpp"
#include "vorn/expected.hpp"
#include "vorn/source_location.hpp"

namespace vorn_runner {

// ---------------------------------------------------------------------------
// Error trace: the places an error passed through during the current check,
// oldest first. Expectations record where they failed; VORN_TRY records every
// place that hands an error on. The runner clears it before each check.

// Records a place that hands an error on. The one exception: the VORN_TRY
// around a failed expectation stands where the expectation does, and that
// place is kept once.
void notePlace(SourceLocation loc) noexcept;
// Records the place where an error arose (fail, the expectations).
void noteFailurePlace(SourceLocation loc) noexcept;

// Returns `error` as a failed result after recording `loc` in the trace.
[[nodiscard]] inline vorn::unexpected<Error> fail(Error error, SourceLocation loc = SourceLocation::current()) noexcept {
    noteFailurePlace(loc);
    return vorn::unexpected<Error>(error);
}

// Hands on the error of a failed result unchanged, recording this place.
// Used as a statement: `VORN_TRY(expect(ok));` or, for a result held in a
// variable, `VORN_TRY(r);` before reading `*r`.
#define VORN_TRY(...)                                                                    \
    do {                                                                                 \
        auto&& vorn_try_result_ = (__VA_ARGS__);                                         \
        if (!vorn_try_result_) {                                                         \
            ::vorn_runner::notePlace(::vorn_runner::SourceLocation::current());          \
            return ::vorn::unexpected<::vorn_runner::Error>(vorn_try_result_.error());  \
        }                                                                                \
    } while (0)

// ---------------------------------------------------------------------------
// How values print in the "found {any}" part of expectError's message.
// A record gives a free function `describe(const T&) -> std::string` found by
// argument-dependent lookup, built with RecordText:
//   vorn_safety.NonZeroHomVec4{ .x = 1, .y = 0, .z = 0, .w = 0, ._normalized = false }
// An enumeration prints as its type name, a point and the member name:
//   vorn_safety.DetSign.negative
// Numbers print as the shortest text that reads back as the same value.

[[nodiscard]] std::string enumText(std::string_view type_name, std::string_view member);

class RecordText {
public:
    explicit RecordText(std::string_view type_name);
    RecordText& field(std::string_view name, double v);
    RecordText& field(std::string_view name, float v);
    RecordText& field(std::string_view name, bool v);
    RecordText& field(std::string_view name, std::span<const double> v);
    // A field whose text is already formed (an enumeration, a nested record).
    RecordText& fieldText(std::string_view name, std::string_view text);
    [[nodiscard]] std::string str() const;

private:
    std::string text_;
    bool first_ = true;
};

template <class T>
concept Describable = requires(const T& v) {
    { describe(v) } -> std::convertible_to<std::string>;
};

// ---------------------------------------------------------------------------
// Expectations. Each returns nothing when it holds, else records its place in
// the trace and returns its error; messages go to standard error. A result
// that is not used (a forgotten VORN_TRY) does not build.

// False fails with TestUnexpectedResult.
[[nodiscard]] CheckResult expect(bool ok, SourceLocation loc = SourceLocation::current());

// Equal values pass; a NaN on either side fails; otherwise passes when
// |expected - actual| <= tolerance. On failure prints
// "actual {}, not within absolute tolerance {} of expected {}\n" and fails with
// TestExpectedApproxEqAbs. A negative tolerance is an internal condition.
[[nodiscard]] CheckResult expectApproxEqAbs(double expected, double actual, double tolerance,
                                            SourceLocation loc = SourceLocation::current());
[[nodiscard]] CheckResult expectApproxEqAbs(float expected, float actual, float tolerance,
                                            SourceLocation loc = SourceLocation::current());

namespace detail {
[[nodiscard]] CheckResult expectErrorFoundError(Error expected, Error found, SourceLocation loc);
[[nodiscard]] CheckResult expectErrorFoundValue(Error expected, std::string_view found, SourceLocation loc);
}  // namespace detail

// The expected error passes. Another error prints
// "expected error.{s}, found error.{s}\n" and fails with TestExpectedError; a value
// prints "expected error.{s}, found {any}\n" and fails with TestUnexpectedError.
template <class T>
    requires Describable<T>
[[nodiscard]] CheckResult expectError(Error expected, const Result<T>& actual, SourceLocation loc = SourceLocation::current()) {
    if (actual.has_value()) return detail::expectErrorFoundValue(expected, describe(*actual), loc);
    if (actual.error() == expected) return {};
    return detail::expectErrorFoundError(expected, actual.error(), loc);
}

// For an operation that returns nothing or an error: a value prints as "void".
[[nodiscard]] inline CheckResult expectError(Error expected, const CheckResult& actual,
                                             SourceLocation loc = SourceLocation::current()) {
    if (actual.has_value()) return detail::expectErrorFoundValue(expected, "void", loc);
    if (actual.error() == expected) return {};
    return detail::expectErrorFoundError(expected, actual.error(), loc);
}

}  // namespace vorn_runner
