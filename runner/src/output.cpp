// The runner's reads and writes of file descriptors, and standard error.
//
// The loops here are the only ones that call read and write: they retry after
// EINTR, wait with poll while a descriptor would block (a non-blocking pipe
// that is full or empty), and carry on after short transfers, so that only a
// real error ends a transfer. They neither allocate nor lock, so the
// fatal-signal path writes through them as well.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <string>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/log.hpp"

namespace vorn_runner {

namespace internal {

namespace {

[[nodiscard]] bool wouldBlock(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

MonoTime monotonicNow() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<MonoTime>(t.tv_sec) * 1000 * kMillisecond + t.tv_nsec;
}

void sleepUntil(MonoTime deadline) noexcept {
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline / (1000 * kMillisecond));
    at.tv_nsec = static_cast<long>(deadline % (1000 * kMillisecond));
    // An absolute sleep: an interruption resumes toward the same moment.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

Readiness waitReady(int fd, short events, MonoTime deadline) noexcept {
    for (;;) {
        int timeout_ms = -1;
        if (deadline != kNoDeadline) {
            const MonoTime left = deadline - monotonicNow();
            if (left <= 0) return Readiness::timed_out;
            // Rounded up, so that the wait does not end just short of the deadline.
            const MonoTime ms = (left + kMillisecond - 1) / kMillisecond;
            timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Readiness::failed;
        if (n == 0) continue;  // the deadline is checked above
        // POLLHUP with POLLIN still has data (or the end) to read; POLLERR and
        // POLLNVAL are errors that the next transfer reports.
        return Readiness::ready;
    }
}

bool writeAll(int fd, std::string_view bytes) noexcept {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && wouldBlock(errno)) {
            if (waitReady(fd, POLLOUT, kNoDeadline) == Readiness::failed) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::ptrdiff_t readUpTo(int fd, char* into, std::size_t want) noexcept {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, into + got, want - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            if (waitReady(fd, POLLIN, kNoDeadline) == Readiness::failed) return -1;
            continue;
        }
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

namespace {

// Standard error is shared by the main thread and the progress thread: every
// write to it holds this lock.
std::mutex stderr_mutex;
thread_local bool stderr_held_here = false;

// A short verdict held back so that it goes out in one write with whatever comes
// next (on a pipe, "OK\n" with the next check's "{d}/{d} {s}..."): half the writes,
// while the name of a check is still out before the check runs. Guarded by the
// stderr lock; a fixed buffer, so that the fatal-signal path can flush it too.
char deferred[16];
std::size_t deferred_len = 0;

// Whether the report text written so far ends a line (or nothing was written),
// deferred text included. Guarded by the stderr lock, except on the fatal path.
bool at_line_start = true;

void noteWritten(std::string_view text) noexcept {
    if (!text.empty()) at_line_start = text.back() == '\n';
}

}  // namespace

StderrLock::StderrLock() noexcept : owns_(!stderr_held_here) {
    if (owns_) {
        stderr_mutex.lock();
        stderr_held_here = true;
    }
}

StderrLock::~StderrLock() {
    if (owns_) {
        stderr_held_here = false;
        stderr_mutex.unlock();
    }
}

std::mutex& stderrMutex() noexcept { return stderr_mutex; }

bool stderrAtLineStartLocked() noexcept { return at_line_start; }

void deferStderr(std::string_view text) {
    const StderrLock lock;
    noteWritten(text);
    if (deferred_len + text.size() > sizeof deferred) {
        (void)writeAll(STDERR_FILENO, std::string_view(deferred, deferred_len));
        deferred_len = 0;
        if (text.size() > sizeof deferred) {
            (void)writeAll(STDERR_FILENO, text);
            return;
        }
    }
    std::copy(text.begin(), text.end(), deferred + deferred_len);
    deferred_len += text.size();
}

void writeRaw(std::string_view text) noexcept {
    const std::size_t n = deferred_len;
    deferred_len = 0;
    if (n != 0) (void)writeAll(STDERR_FILENO, std::string_view(deferred, n));
    noteWritten(text);
    (void)writeAll(STDERR_FILENO, text);
}

}  // namespace internal

void writeStderr(std::string_view text) {
    const internal::StderrLock lock;
    internal::clearProgressLineLocked();
    const bool was_at_line_start = internal::at_line_start;
    internal::noteWritten(text);
    if (internal::deferred_len == 0) {
        (void)internal::writeAll(STDERR_FILENO, text);
    } else {
        std::string joined(internal::deferred, internal::deferred_len);
        internal::deferred_len = 0;
        joined += text;
        (void)internal::writeAll(STDERR_FILENO, joined);
    }
    // The progress line waits for the end of a line that a check began.
    if (!was_at_line_start && internal::at_line_start) internal::progressMayDrawLocked();
}

}  // namespace vorn_runner
