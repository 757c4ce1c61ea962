// The command line, the loop that runs one check, and standard error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

void writeStderr(std::string_view text) {
    const internal::StderrLock lock;
    internal::clearProgressLineLocked();
    (void)internal::writeAll(STDERR_FILENO, text);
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
