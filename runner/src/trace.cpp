// The error trace of the current check.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "internal.hpp"
#include "vorn/expect.hpp"
#include "vorn/source_location.hpp"

namespace vorn_runner {

namespace {
constexpr std::size_t kTraceCapacity = 32;
thread_local std::array<SourceLocation, kTraceCapacity> trace_places;
thread_local std::size_t trace_len = 0;
thread_local std::size_t trace_dropped = 0;
thread_local SourceLocation trace_origin;  // where the error noted last arose
thread_local bool origin_last = false;     // nothing was noted after it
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
}  // namespace internal

}  // namespace vorn_runner
