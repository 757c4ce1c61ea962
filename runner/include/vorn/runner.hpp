// The check runner: named errors, expectations, the error trace, the fatal-error
// path, the allocator interface with its leak-checking and arena allocators, and
// the two run modes (terminal report and build-driver protocol) over a table of
// checks that the caller supplies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorn/expected.hpp"
#include "vorn/source_location.hpp"

namespace vorn_runner {

using SourceLocation = vorn::source_location;

// ---------------------------------------------------------------------------
// Named errors

// Every error of the system and of its checks. `SkipCheck` is the skip error: a
// check that returns it is counted as skipped, not failed.
enum class Error : std::uint8_t {
    ZeroVector,
    SingularMatrix,
    NotIdempotent,
    OutOfMemory,
    TestUnexpectedResult,
    TestExpectedApproxEqAbs,
    TestExpectedError,
    TestUnexpectedError,
    SkipCheck,
};

[[nodiscard]] std::string_view errorName(Error e) noexcept;

template <class T>
using Result = vorn::expected<T, Error>;
using CheckResult = Result<void>;

// ---------------------------------------------------------------------------
// Fatal-error path: internal conditions (an index out of range, integer
// overflow, an unreachable state). Prints "fatal error: {message}", where it was
// raised ("{file}:{line}:{column}: in {function}") and a stack trace, then ends
// the process by the abort signal. Safe to call at any time, before the runner
// starts included; a fatal error while one is being reported aborts at once.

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
// Logging. An error logged during a check counts against the run.

// Writes "[default] (err): {message}\n" and counts one logged error.
void logError(std::string_view message);
// Writes text to standard error, clearing the progress line first when one is
// drawn. Every message of the runner and the expectations goes through here.
void writeStderr(std::string_view text);

// ---------------------------------------------------------------------------
// How values print in the "found {any}" part of expectError's message.
// A record gives a free function `describe(const T&) -> std::string` found by
// argument-dependent lookup, built with RecordText:
//   vorn_safety.NonZeroHomVec4{ .x = 1, .y = 0, .z = 0, .w = 0, ._normalized = false }
// An enumeration prints as its type name, a point and the member name:
//   vorn_safety.DetSign.negative

// Shortest text that reads back as the same double ("1", "0.6", "1e-10", "nan", "inf").
[[nodiscard]] std::string formatNumber(double v);
[[nodiscard]] std::string formatNumber(float v);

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

// ---------------------------------------------------------------------------
// Allocator interface: a handle passed by value.
//
// `request<T>(n)` gives n default-initialised elements aligned for T, or
// OutOfMemory when the allocator refuses or n * sizeof(T) cannot be represented;
// a request for zero elements gives an empty sequence without reaching the
// allocator. `giveBack` returns a sequence; giving back an empty one does nothing.

struct Allocator {
    void* context;
    // Returns nullptr to refuse.
    void* (*allocate)(void* context, std::size_t bytes, std::size_t alignment);
    void (*deallocate)(void* context, void* block, std::size_t bytes, std::size_t alignment);

    template <class T>
    [[nodiscard]] Result<std::span<T>> request(std::size_t n) const {
        static_assert(std::is_trivially_destructible_v<T>, "blocks are given back without destructors");
        if (n == 0) return std::span<T>{};
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return vorn::unexpected(Error::OutOfMemory);
        void* block = allocate(context, n * sizeof(T), alignof(T));
        if (block == nullptr) return vorn::unexpected(Error::OutOfMemory);
        T* first = ::new (block) T[n];
        return std::span<T>{first, n};
    }

    template <class T>
    void giveBack(std::span<T> s) const {
        if (s.empty()) return;
        deallocate(context, static_cast<void*>(const_cast<std::remove_const_t<T>*>(s.data())), s.size_bytes(),
                   alignof(T));
    }
};

// The runner's per-check allocator: records every block it hands out with the
// stack trace of the request, so that blocks still held after a check are
// reported as leaks. Backed by the C heap. Alignments must be powers of two
// (any size); requests whose size with the header cannot be represented, or
// exceeds 1 TiB, are refused. Giving back a block that it does not hold,
// or with another size or alignment than requested, is fatal.
class LeakCheckingAllocator {
public:
    LeakCheckingAllocator() = default;
    LeakCheckingAllocator(const LeakCheckingAllocator&) = delete;
    LeakCheckingAllocator& operator=(const LeakCheckingAllocator&) = delete;
    ~LeakCheckingAllocator();

    [[nodiscard]] Allocator allocator() noexcept;
    [[nodiscard]] std::size_t heldBlocks() const noexcept { return held_; }
    // For each block still held, oldest first: logs
    // "[gpa] (err): memory address 0x{x} leaked: \n" (one logged error) and the
    // stack trace of its request, then frees it. Returns how many.
    std::size_t reportLeaks();
    // Frees every held block without a report.
    void reset() noexcept;

    struct Block;  // header in front of every block

private:
    static void* allocateFn(void* context, std::size_t bytes, std::size_t alignment);
    static void deallocateFn(void* context, void* block, std::size_t bytes, std::size_t alignment);

    Block* head_ = nullptr;
    std::size_t held_ = 0;
};

// An arena over a parent allocator: every request becomes one parent request
// (the block with a small header) and is remembered; `release` (and the
// destructor) gives every block back at once. Giving a single block back to the
// arena does nothing; it goes back with the rest at the release.
class Arena {
public:
    explicit Arena(Allocator parent) noexcept : parent_(parent) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { release(); }

    [[nodiscard]] Allocator allocator() noexcept;
    void release() noexcept;

    struct Node;

private:
    static void* allocateFn(void* context, std::size_t bytes, std::size_t alignment);
    static void deallocateFn(void* context, void* block, std::size_t bytes, std::size_t alignment);

    Allocator parent_;
    Node* head_ = nullptr;
};

// For tests: forwards to a parent but refuses the k-th request (counted from 1,
// every request that reaches it counted, the refused one included; 0 refuses
// none).
class RefusingAllocator {
public:
    RefusingAllocator(Allocator parent, std::size_t refuse_at) noexcept : parent_(parent), refuse_at_(refuse_at) {}
    [[nodiscard]] Allocator allocator() noexcept;
    [[nodiscard]] std::size_t requests() const noexcept { return requests_; }

private:
    static void* allocateFn(void* context, std::size_t bytes, std::size_t alignment);
    static void deallocateFn(void* context, void* block, std::size_t bytes, std::size_t alignment);

    Allocator parent_;
    std::size_t refuse_at_;
    std::size_t requests_ = 0;
};

// The leak-checking allocator that the runner resets before each check.
[[nodiscard]] Allocator checkAllocator() noexcept;
[[nodiscard]] LeakCheckingAllocator& checkAllocatorInstance() noexcept;

// ---------------------------------------------------------------------------
// The table and the run.

using CheckFn = CheckResult (*)();

struct Check {
    std::string_view name;  // full name: module, ".test.", the check's own name
    CheckFn fn;
};

// Process start-up: raises the soft stack limit toward 16 MiB (never above the
// hard limit, never lowering it), installs handlers for SIGSEGV, SIGBUS, SIGILL
// and SIGFPE on an alternate signal stack (they print what happened and a stack
// trace, then abort; left to AddressSanitizer when built with it) and a SIGPIPE
// handler that does nothing, and makes the stack-trace state, so that the
// fatal-signal handler need not. Cheap: debug information is read only when a
// stack trace is first printed.
void startUp() noexcept;

// Reads the command line and runs terminal mode (no argument) or build-driver
// mode ("--listen=-", possibly repeated); any other argument is fatal.
// Returns the exit status.
int runMain(std::span<const Check> table, int argc, const char* const* argv);

}  // namespace vorn_runner
