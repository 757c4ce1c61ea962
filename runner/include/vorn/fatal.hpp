// The fatal-error path: internal conditions (an index out of range, integer
// overflow, an unreachable state). Prints "fatal error: {message}", where it was
// raised ("{file}:{line}:{column}: in {function}") and a stack trace, then ends
// the process by the abort signal. Safe to call at any time, before the runner
// starts included, and from any thread: the report takes no lock. A fatal error
// on a thread that is already reporting one aborts at once; one on another
// thread waits for the first report to end the process (a bounded time, then
// it aborts).
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "vorn/source_location.hpp"

namespace vorn_runner {

[[noreturn]] void fatal(std::string_view message, SourceLocation loc = SourceLocation::current());

// Index `i` must be below `n`.
inline void checkIndex(std::size_t i, std::size_t n, SourceLocation loc = SourceLocation::current()) {
    if (i >= n) fatal("index out of bounds", loc);
}

template <class T>
[[nodiscard]] T checkedAdd(T a, T b, SourceLocation loc = SourceLocation::current()) {
    static_assert(std::is_integral_v<T>);
    T r{};
    if (__builtin_add_overflow(a, b, &r)) fatal("integer overflow", loc);
    return r;
}

template <class T>
[[nodiscard]] T checkedMul(T a, T b, SourceLocation loc = SourceLocation::current()) {
    static_assert(std::is_integral_v<T>);
    T r{};
    if (__builtin_mul_overflow(a, b, &r)) fatal("integer overflow", loc);
    return r;
}

[[noreturn]] inline void unreachable(SourceLocation loc = SourceLocation::current()) {
    fatal("reached unreachable code", loc);
}

}  // namespace vorn_runner
