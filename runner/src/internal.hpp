// State and services shared by the runner's own units; not part of the public
// interface.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>

#include "vorn/source_location.hpp"

namespace vorn_runner::internal {

// --- Reads, writes and standard error (output.cpp) ---------------------------
// Every transfer of the runner goes through writeAll and readUpTo: EINTR is
// retried, a descriptor that would block (EAGAIN) is waited for with poll, and
// short transfers go on, so that only a real error ends one. Neither
// allocates nor takes a lock: the fatal-signal path uses them too.

// A moment on the monotonic clock, in nanoseconds. Every bounded wait of the
// runner counts toward such a deadline, so that an interruption (EINTR) never
// starts a wait afresh.
using MonoTime = std::int64_t;
inline constexpr MonoTime kNoDeadline = INT64_MAX;
inline constexpr MonoTime kMillisecond = 1000 * 1000;
// Now, on CLOCK_MONOTONIC. Safe in a signal handler.
[[nodiscard]] MonoTime monotonicNow() noexcept;
// Sleeps until `deadline`, however often a signal interrupts the sleep.
void sleepUntil(MonoTime deadline) noexcept;

enum class Readiness : std::uint8_t { ready, timed_out, failed };
// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes (kNoDeadline: no limit).
[[nodiscard]] Readiness waitReady(int fd, short events, MonoTime deadline) noexcept;
// Writes all of `bytes` to `fd`. False when the descriptor fails.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes) noexcept;
// Reads up to `want` bytes, fewer only at end of input; -1 when the descriptor
// fails.
[[nodiscard]] std::ptrdiff_t readUpTo(int fd, char* into, std::size_t want) noexcept;

// Standard error is shared by the main thread and the progress thread: every
// write to it through writeStderr holds this lock. A thread that already holds
// it through a StderrLock may take it again without blocking; the progress
// thread holds the mutex itself whenever it is awake. The fatal paths never
// take it (see writeRaw).
class StderrLock {
public:
    StderrLock() noexcept;
    ~StderrLock();
    StderrLock(const StderrLock&) = delete;
    StderrLock& operator=(const StderrLock&) = delete;

private:
    bool owns_;
};
// The mutex behind StderrLock, for the progress thread's waits.
[[nodiscard]] std::mutex& stderrMutex() noexcept;
// Whether the text written to standard error so far ends a line. Requires the
// StderrLock.
[[nodiscard]] bool stderrAtLineStartLocked() noexcept;
// Holds a short text back until the next write to standard error, which sends
// both at once.
void deferStderr(std::string_view text);
// Writes text straight to standard error, after what was held back, without
// the lock and without the heap: for the fatal paths, which may have
// interrupted a writer or may find the lock held by a thread that never lets
// it go.
void writeRaw(std::string_view text) noexcept;

// --- Error trace of the current check (trace.cpp) --------------------------
void clearTrace() noexcept;
[[nodiscard]] std::span<const SourceLocation> tracePlaces() noexcept;
// Places beyond the capacity that were dropped.
[[nodiscard]] std::size_t traceDropped() noexcept;

// --- Errors logged since the last reset (log.cpp) --------------------------
[[nodiscard]] std::size_t loggedErrors() noexcept;
void resetLoggedErrors() noexcept;
void countLoggedError() noexcept;
// Writes "[{scope}] (err): {message}\n" and counts one logged error
// (logError is logScoped("default", message)).
void logScoped(std::string_view scope, std::string_view message);

// --- Text without the heap ---------------------------------------------------
// One line of output in a fixed buffer, so that printing a stack needs no heap
// of its own (the fatal path may run after the heap is damaged). Overlong text
// is cut off.
class FixedLine {
public:
    void add(std::string_view s) noexcept {
        const std::size_t room = sizeof data_ - len_;
        const std::size_t n = s.size() < room ? s.size() : room;
        std::memcpy(data_ + len_, s.data(), n);
        len_ += n;
    }
    void addHex(std::uintptr_t v) noexcept {
        char digits[2 * sizeof v];
        std::size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v != 0);
        char text[sizeof digits];
        for (std::size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
        add(std::string_view(text, n));
    }
    void addDecimal(unsigned long long v) noexcept {
        char digits[24];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        char text[sizeof digits];
        for (std::size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
        add(std::string_view(text, n));
    }
    // Ends the line with a line feed, in place of the last byte when full.
    void endLine() noexcept {
        if (len_ == sizeof data_) data_[len_ - 1] = '\n';
        else data_[len_++] = '\n';
    }
    void dropTrailingCarriageReturn() noexcept {
        if (len_ != 0 && data_[len_ - 1] == '\r') len_ -= 1;
    }
    [[nodiscard]] std::string_view text() const noexcept { return {data_, len_}; }
    void clear() noexcept { len_ = 0; }

private:
    char data_[4096];
    std::size_t len_ = 0;
};

// --- Stack traces (stacktrace.cpp) -----------------------------------------
// Prints each place of an error trace, oldest first:
//   {file}:{line}:{column}: in {function}
//   {the source line, read from the file}
//   {spaces or tabs up to the column}^
// The last two lines are skipped quietly when the file cannot be read or has no
// such line (the caret also when the column is unknown). When places were
// dropped beyond the trace's capacity, ends with "({n} more places not recorded)\n"
// ("place" when n is 1).
void printTrace(std::span<const SourceLocation> places);
// Adds "{file}:{line}:{column}: in {function}\n", the head line of a place.
void addPlace(FixedLine& line, SourceLocation loc) noexcept;

// Program counters of a stack, captured cheaply now and symbolised later.
struct CapturedStack {
    static constexpr std::size_t kCapacity = 24;
    std::uintptr_t pcs[kCapacity];
    std::size_t len;
};
// Captures the caller's stack, innermost first. captureStack's own frame is
// always left out, and `skip` more frames of its callers.
[[nodiscard]] CapturedStack captureStack(int skip) noexcept;

// Stack frames print one a line, innermost first; a call that was inlined gives
// one line per inlined function, all with the same pc:
//   {file}:{line}: 0x{pc} in {function}     with debug information
//   0x{pc} in {symbol} (no debug info)       only the symbol table knows the pc
//   0x{pc} in ??? (no debug info)            nothing is known about the pc
// {pc} is lowercase hexadecimal: the return address minus one, a byte inside
// the call instruction, so that the line printed is the call's; for the frame
// a signal arrived in, the address of the interrupted instruction. Function
// names are demangled. The symbol tables and debug information are read on
// first use, from the program's own files only.

// Which innermost frames a printed stack leaves out.
enum class LeadingFrames : std::uint8_t {
    // The runner's own (the allocator, the fatal path, inlined helpers such as
    // checkIndex), so that the stack starts in the code that called into the
    // runner.
    skip_runner,
    // None: the stack starts right after the frames skipped by count.
    keep,
};

// Prints a captured stack through writeStderr, from the first frame outside
// the runner.
void printCapturedStack(const CapturedStack& stack);
// For the fatal paths: prints the current stack, at most 64 frames, with
// writeRaw (no lock, nothing from the heap), leaving out printFatalStack's own
// frame, `skip` more frames of its callers, then the frames `leading` says.
// Safe in a signal handler.
void printFatalStack(int skip, LeadingFrames leading);
// Adds the demangled form of a mangled name (a function's or a type's), or the
// name as it is when it does not demangle. Takes nothing from the heap.
void addDemangled(FixedLine& line, const char* name) noexcept;

// --- The fatal-error path (fatal.cpp) ---------------------------------------
// Marks the calling thread as on the fatal path and freezes the progress
// display. False when the thread already is (a fault while reporting one): the
// caller then aborts at once. A thread that arrives while another one reports
// waits for that report to end the process, but at most kOtherReportWait; then
// it aborts itself, so that a report that cannot finish never holds the
// process.
[[nodiscard]] bool enterFatalPath() noexcept;
inline constexpr MonoTime kOtherReportWait = 10'000 * kMillisecond;
// Ends the process by `sig` with its default action: restores the default,
// unblocks the signal and raises it.
[[noreturn]] void endBySignal(int sig) noexcept;
// endBySignal(SIGABRT).
[[noreturn]] void abortProcess() noexcept;
// The report of a fatal error, after enterFatalPath:
//   fatal error: {message}
//   {file}:{line}:{column}: in {function}
//   {stack frames, innermost first}
// written with writeRaw: no lock, and nothing from the heap. The stack leaves
// out the caller of printFatalReport and `skip` more frames, then the frames
// `leading` says.
void printFatalReport(std::string_view message, SourceLocation loc, int skip, LeadingFrames leading);

// --- The process that runs the table (startup.cpp, run.cpp) -----------------
// Notes the calling process as the one that runs the table. The runner's
// hooks (the exit hooks, the signal handlers, the terminate handler) act only
// in it: a process that a check forks ends as its own code says.
void noteRunnerProcess() noexcept;
[[nodiscard]] bool inRunnerProcess() noexcept;
// The full name of the check that is running, or empty between checks. Safe in
// a signal handler.
[[nodiscard]] std::string_view runningCheckName() noexcept;
// Starts a thread of the runner's own. It runs with an alternate signal stack
// of its own, so that a stack overflow on it is reported as one on the main
// thread is. False when no thread could be started.
[[nodiscard]] bool startRunnerThread(pthread_t& thread, void* (*body)(void*), void* arg) noexcept;

}  // namespace vorn_runner::internal
