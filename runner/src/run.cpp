// The command line, the loop that runs one check, and standard error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/runner.hpp"

namespace vorn_runner {

namespace internal {

bool writeAll(int fd, std::string_view bytes) noexcept {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t resultFlags(const Outcome& outcome) noexcept {
    const std::size_t logged = std::min<std::size_t>(outcome.errors_logged, kMaxLoggedInFlags);
    return outcome.bits | (static_cast<std::uint32_t>(logged) << 3);
}

namespace {
void emit(Reporter reporter, const Event& e) {
    if (reporter.event != nullptr) reporter.event(reporter.context, e);
}
}  // namespace

Outcome runCheck(std::span<const Check> table, std::size_t index, Reporter reporter) {
    checkIndex(index, table.size());
    const Check& check = table[index];
    LeakCheckingAllocator& gpa = checkAllocatorInstance();
    gpa.reset();
    clearTrace();
    resetLoggedErrors();

    Event e{EventKind::started, index, table.size(), check.name, Error::SkipCheck, {}, 0};
    emit(reporter, e);

    Outcome outcome{0, Error::SkipCheck, 0};
    const CheckResult r = check.fn();
    if (r) {
        e.kind = EventKind::passed;
    } else if (r.error() == Error::SkipCheck) {
        outcome.bits |= Outcome::kSkipped;
        outcome.error = r.error();
        e.kind = EventKind::skipped;
        e.error = r.error();
    } else {
        outcome.bits |= Outcome::kFailed;
        outcome.error = r.error();
        e.kind = EventKind::failed;
        e.error = r.error();
        e.trace = tracePlaces();
    }
    emit(reporter, e);

    const std::size_t leaks = gpa.reportLeaks();
    if (leaks != 0) {
        outcome.bits |= Outcome::kLeaked;
        e.kind = EventKind::leaked;
        e.trace = {};
        e.leaked_blocks = leaks;
        emit(reporter, e);
    }
    outcome.errors_logged = loggedErrors();
    return outcome;
}

}  // namespace internal

namespace internal {
namespace {
// A short verdict held back so that it goes out in one write with whatever comes
// next (on a pipe, "OK\n" with the next check's "{d}/{d} {s}..."): half the writes,
// while the name of a check is still out before the check runs. Guarded by the
// stderr lock; a fixed buffer, so that the fatal-signal path can flush it too.
char deferred[16];
std::size_t deferred_len = 0;
}  // namespace

void deferStderr(std::string_view text) {
    const StderrLock lock;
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

void flushDeferredRaw() noexcept {
    const std::size_t n = deferred_len;
    deferred_len = 0;
    if (n != 0) writeRaw(std::string_view(deferred, n));
}
}  // namespace internal

void writeStderr(std::string_view text) {
    const internal::StderrLock lock;
    internal::clearProgressLineLocked();
    if (internal::deferred_len == 0) {
        (void)internal::writeAll(STDERR_FILENO, text);
        return;
    }
    std::string joined(internal::deferred, internal::deferred_len);
    internal::deferred_len = 0;
    joined += text;
    (void)internal::writeAll(STDERR_FILENO, joined);
}

int runMain(std::span<const Check> table, int argc, const char* const* argv) {
    bool listen = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--listen=-") fatal("unrecognized command line argument");
        listen = true;
    }
    return listen ? internal::runDriver(table) : internal::runTerminal(table);
}

}  // namespace vorn_runner
