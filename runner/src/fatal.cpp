// The fatal-error path: message, place, stack trace, then the abort signal.
//
// Once a fatal path has begun, nothing on it waits without bound for a lock
// that another thread may hold: the report goes out through writeRaw, which
// takes neither the standard-error lock nor anything from the heap, and a
// second thread that reaches a fatal path waits only a bounded time for the
// first to end the process.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/fatal.hpp"

namespace vorn_runner {

namespace internal {

namespace {
std::atomic<bool> fatal_started{false};
thread_local bool fatal_here = false;
}  // namespace

bool enterFatalPath() noexcept {
    if (fatal_here) return false;
    fatal_here = true;
    if (fatal_started.exchange(true)) {
        // Another thread is reporting and will end the process. Should its
        // report never finish (its standard error is not read), this thread
        // ends the process itself.
        sleepUntil(monotonicNow() + kOtherReportWait);
        abortProcess();
    }
    freezeProgressForFatal();
    return true;
}

[[noreturn]] void endBySignal(int sig) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // Only a signal whose default action is to be ignored returns here; none
    // that the runner ends a process with is one.
    std::abort();
}

[[noreturn]] void abortProcess() noexcept { endBySignal(SIGABRT); }

[[gnu::noinline]] void printFatalReport(std::string_view message, SourceLocation loc, int skip,
                                        LeadingFrames leading) {
    writeRaw("fatal error: ");
    writeRaw(message);
    FixedLine place;
    place.add("\n");
    addPlace(place, loc);
    writeRaw(place.text());
    printFatalStack(1 + skip, leading);
}

}  // namespace internal

// Output:
//   fatal error: {message}
//   {file}:{line}:{column}: in {function}
//   {stack frames, innermost first, from the caller of fatal}
[[gnu::noinline]] [[noreturn]] void fatal(std::string_view message, SourceLocation loc) {
    if (!internal::enterFatalPath()) internal::abortProcess();
    internal::printFatalReport(message, loc, 0, internal::LeadingFrames::skip_runner);
    internal::abortProcess();
}

}  // namespace vorn_runner
