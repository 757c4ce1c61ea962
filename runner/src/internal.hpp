// State and services shared by the runner's own units; not part of the public
// interface.
#pragma once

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

enum class Readiness : std::uint8_t { ready, timed_out, failed };
// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), at most
// `timeout_ms` (-1: no limit).
[[nodiscard]] Readiness waitReady(int fd, short events, int timeout_ms) noexcept;
// Writes all of `bytes` to `fd`. False when the descriptor fails.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes) noexcept;
// Reads up to `want` bytes, fewer only at end of input; -1 when the descriptor
// fails.
[[nodiscard]] std::ptrdiff_t readUpTo(int fd, char* into, std::size_t want) noexcept;

// Standard error is shared by the main thread and the progress thread: every
// write to it holds this lock. Taking it again on the thread that holds it
// does not block (the fatal path may be reached while writing).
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
// Writes text straight to standard error, without the lock, after what was
// held back: for the fatal paths, which may have interrupted a writer.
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
// {pc} is lowercase hexadecimal: the call instruction (return address - 1), or
// the interrupted instruction for the frame a signal arrived in. Function names
// are demangled. The innermost frames in the runner's own sources are left out,
// so a trace starts in the code that called into the runner. The symbol tables
// and debug information are read on first use.
//
// Prints a captured stack through writeStderr.
void printCapturedStack(const CapturedStack& stack);
// Prints the current stack through writeStderr, at most 64 frames, leaving out
// printCurrentStack's own frame and `skip` more frames of its callers.
void printCurrentStack(int skip);
// As printCurrentStack, but for fatal signals: writes straight to file
// descriptor 2, takes no lock and nothing from the heap, and prints bare pcs
// when the stack-trace state was not made at start-up.
void printCurrentStackRaw(int skip);
// Makes the stack-trace state (start-up): cheap, the debug information is
// read only when a trace is first printed.
void prepareStackTraces() noexcept;
// Adds the demangled form of a mangled name (a function's or a type's), or the
// name as it is when it does not demangle. Takes nothing from the heap.
void addDemangled(FixedLine& line, const char* name) noexcept;

// --- The fatal-error path (fatal.cpp) ---------------------------------------
// Marks the calling thread as on the fatal path. False when it already is (a
// fault while reporting one): the caller then aborts at once. A second thread
// that arrives while another reports waits for the process to end.
[[nodiscard]] bool enterFatalPath() noexcept;
// Restores the default action of SIGABRT, unblocks it and aborts.
[[noreturn]] void abortProcess() noexcept;

}  // namespace vorn_runner::internal
