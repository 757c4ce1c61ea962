// Named errors, the error trace, logging, value formatting and expectations.
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "internal.hpp"
#include "vorn/runner.hpp"

namespace vorn_runner {

std::string_view errorName(Error e) noexcept {
    switch (e) {
        case Error::ZeroVector: return "ZeroVector";
        case Error::SingularMatrix: return "SingularMatrix";
        case Error::NotIdempotent: return "NotIdempotent";
        case Error::OutOfMemory: return "OutOfMemory";
        case Error::TestUnexpectedResult: return "TestUnexpectedResult";
        case Error::TestExpectedApproxEqAbs: return "TestExpectedApproxEqAbs";
        case Error::TestExpectedError: return "TestExpectedError";
        case Error::TestUnexpectedError: return "TestUnexpectedError";
        case Error::SkipCheck: return "SkipCheck";
    }
    unreachable();
}

namespace {
constexpr std::size_t kTraceCapacity = 32;
thread_local std::array<SourceLocation, kTraceCapacity> trace_places;
thread_local std::size_t trace_len = 0;
thread_local std::size_t trace_dropped = 0;
thread_local SourceLocation trace_origin;  // where the error noted last arose
thread_local bool origin_last = false;     // nothing was noted after it
std::atomic<std::size_t> logged_errors{0};
}  // namespace

namespace {
bool samePlace(const SourceLocation& a, const SourceLocation& b) noexcept {
    return a.line() == b.line() && a.column() == b.column() &&
           std::string_view(a.file_name()) == std::string_view(b.file_name()) &&
           std::string_view(a.function_name()) == std::string_view(b.function_name());
}
}  // namespace

namespace {
void record(SourceLocation loc) noexcept {
    if (trace_len < kTraceCapacity) {
        trace_places[trace_len] = loc;
        trace_len += 1;
    } else {
        trace_dropped += 1;
    }
}
}  // namespace

void notePlace(SourceLocation loc) noexcept {
    // An expectation records the place it was called from, and the VORN_TRY around
    // it records the same place again: keep it once. Any other hand-on counts,
    // a recursion that hands the error on at one place as often as it does.
    const bool same_as_origin = origin_last && samePlace(trace_origin, loc);
    origin_last = false;
    if (!same_as_origin) record(loc);
}

void noteFailurePlace(SourceLocation loc) noexcept {
    record(loc);
    trace_origin = loc;
    origin_last = true;
}

namespace internal {
void clearTrace() noexcept {
    trace_len = 0;
    trace_dropped = 0;
    origin_last = false;
}
std::span<const SourceLocation> tracePlaces() noexcept { return {trace_places.data(), trace_len}; }
std::size_t traceDropped() noexcept { return trace_dropped; }
std::size_t loggedErrors() noexcept { return logged_errors.load(std::memory_order_relaxed); }
void resetLoggedErrors() noexcept { logged_errors.store(0, std::memory_order_relaxed); }
void countLoggedError() noexcept { logged_errors.fetch_add(1, std::memory_order_relaxed); }

void logScoped(std::string_view scope, std::string_view message) {
    countLoggedError();
    std::string line = "[";
    line += scope;
    line += "] (err): ";
    line += message;
    line += '\n';
    writeStderr(line);
}
}  // namespace internal

void logError(std::string_view message) { internal::logScoped("default", message); }

namespace {
template <class F>
std::string formatFloat(F v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), res.ptr);
}
}  // namespace

std::string formatNumber(double v) { return formatFloat(v); }
std::string formatNumber(float v) { return formatFloat(v); }

std::string enumText(std::string_view type_name, std::string_view member) {
    std::string s(type_name);
    s += '.';
    s += member;
    return s;
}

RecordText::RecordText(std::string_view type_name) : text_(type_name) { text_ += "{"; }

RecordText& RecordText::fieldText(std::string_view name, std::string_view text) {
    text_ += first_ ? " ." : ", .";
    first_ = false;
    text_ += name;
    text_ += " = ";
    text_ += text;
    return *this;
}

RecordText& RecordText::field(std::string_view name, double v) { return fieldText(name, formatNumber(v)); }

RecordText& RecordText::field(std::string_view name, float v) { return fieldText(name, formatNumber(v)); }

RecordText& RecordText::field(std::string_view name, bool v) { return fieldText(name, v ? "true" : "false"); }

RecordText& RecordText::field(std::string_view name, std::span<const double> v) {
    std::string s = "{ ";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) s += ", ";
        s += formatNumber(v[i]);
    }
    s += " }";
    return fieldText(name, s);
}

std::string RecordText::str() const { return first_ ? text_ + "}" : text_ + " }"; }

CheckResult expect(bool ok, SourceLocation loc) {
    if (ok) return {};
    return fail(Error::TestUnexpectedResult, loc);
}

namespace {
template <class F>
CheckResult approxEqAbs(F expected, F actual, F tolerance, SourceLocation loc) {
    if (tolerance < F(0)) fatal("expectApproxEqAbs: tolerance below 0", loc);
    if (expected == actual) return {};
    if (!std::isnan(expected) && !std::isnan(actual) && std::fabs(expected - actual) <= tolerance) return {};
    std::string msg = "actual ";
    msg += formatNumber(actual);
    msg += ", not within absolute tolerance ";
    msg += formatNumber(tolerance);
    msg += " of expected ";
    msg += formatNumber(expected);
    msg += "\n";
    writeStderr(msg);
    return fail(Error::TestExpectedApproxEqAbs, loc);
}
}  // namespace

CheckResult expectApproxEqAbs(double expected, double actual, double tolerance, SourceLocation loc) {
    return approxEqAbs(expected, actual, tolerance, loc);
}
CheckResult expectApproxEqAbs(float expected, float actual, float tolerance, SourceLocation loc) {
    return approxEqAbs(expected, actual, tolerance, loc);
}

namespace detail {
CheckResult expectErrorFoundError(Error expected, Error found, SourceLocation loc) {
    std::string msg = "expected error.";
    msg += errorName(expected);
    msg += ", found error.";
    msg += errorName(found);
    msg += "\n";
    writeStderr(msg);
    return fail(Error::TestExpectedError, loc);
}
CheckResult expectErrorFoundValue(Error expected, std::string_view found, SourceLocation loc) {
    std::string msg = "expected error.";
    msg += errorName(expected);
    msg += ", found ";
    msg += found;
    msg += "\n";
    writeStderr(msg);
    return fail(Error::TestUnexpectedError, loc);
}
}  // namespace detail

}  // namespace vorn_runner
