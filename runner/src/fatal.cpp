// The fatal-error path: message, place, stack trace, then the abort signal.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/fatal.hpp"
#include "vorn/log.hpp"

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
        // Another thread is reporting and will end the process.
        for (;;) ::pause();
    }
    freezeProgressForFatal();
    return true;
}

[[noreturn]] void abortProcess() noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGABRT, &dfl, nullptr);
    sigset_t abrt;
    sigemptyset(&abrt);
    sigaddset(&abrt, SIGABRT);
    ::pthread_sigmask(SIG_UNBLOCK, &abrt, nullptr);
    std::abort();
}

}  // namespace internal

// Output:
//   fatal error: {message}
//   {file}:{line}:{column}: in {function}
//   {stack frames, innermost first, from the caller of fatal}
[[gnu::noinline]] [[noreturn]] void fatal(std::string_view message, SourceLocation loc) {
    if (!internal::enterFatalPath()) internal::abortProcess();
    std::string text = "fatal error: ";
    text += message;
    text += "\n";
    text += loc.file_name();
    text += ":";
    text += std::to_string(loc.line());
    text += ":";
    text += std::to_string(loc.column());
    text += ": in ";
    text += loc.function_name();
    text += "\n";
    writeStderr(text);
    internal::printCurrentStack(1);
    internal::abortProcess();
}

}  // namespace vorn_runner
