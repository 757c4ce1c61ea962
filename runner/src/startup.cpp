// Process start-up: the standard descriptors, the stack limit, the signal
// handlers and the terminate handler, and the runner's own threads.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string_view>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/run.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VORN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_UNDER_ASAN 1
#endif
#endif

namespace vorn_runner {

namespace {

// --- The standard descriptors ------------------------------------------------

// A parent may start the program with descriptor 0, 1 or 2 closed. The next
// file opened would then take that number, and text meant for standard output
// or error would land in it. So each closed one gets /dev/null, opened so that
// every transfer on it still fails as on a closed descriptor (standard input
// write-only, standard output and error read-only): the number is taken, and
// nothing else changes.
void openStandardDescriptors() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (null < 0) return;  // nothing better to put there
        if (null != fd) {
            (void)::dup2(null, fd);
            ::close(null);
        }
    }
}

// --- The stack limit -----------------------------------------------------------

constexpr rlim_t kWantedStack = rlim_t{16} * 1024 * 1024;

// Raises the soft limit toward kWantedStack, never above the hard limit and
// never lowering it. The main thread's stack grows up to the soft limit in
// force when it grows, so raising it now takes effect.
void raiseStackLimit() noexcept {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_STACK, &rl) != 0) return;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= kWantedStack) return;
    rlim_t target = kWantedStack;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < target) target = rl.rlim_max;
    if (target <= rl.rlim_cur) return;
    rl.rlim_cur = target;
    (void)::setrlimit(RLIMIT_STACK, &rl);
}

// --- Signals -----------------------------------------------------------------

std::atomic<pid_t> runner_pid{0};

void installHandler(int sig, void (*handler)(int, siginfo_t*, void*), int flags) noexcept {
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | flags;
    ::sigaction(sig, &sa, nullptr);
}

// A handler that does nothing, rather than SIG_IGN: a write to a closed pipe then
// fails with EPIPE instead of killing the process, and unlike SIG_IGN the
// setting is not inherited by programs started with exec.
void onSigpipe(int) {}

void installSigpipeHandler() noexcept {
    struct sigaction sa {};
    sa.sa_handler = &onSigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &sa, nullptr);
}

// A parent's signal mask survives exec: a fault signal that arrives blocked
// kills the process silently, whatever the handler. The runner handles these,
// so it unblocks them.
void unblockHandledSignals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Signals that end a run from outside (Ctrl-C, kill, a closed terminal): the
// progress line is cleared and what the report held back is written, then
// the signal ends the process with its default action, so the parent still
// learns what happened.
void onEndingSignal(int sig, siginfo_t*, void*) {
    if (internal::inRunnerProcess()) {
        internal::freezeProgressForFatal();
        internal::writeRaw("");
    }
    internal::endBySignal(sig);
}

// Installed only where the parent left the default action: a signal it chose
// to ignore (nohup, a background job) stays ignored.
void installEndingSignalHandlers() noexcept {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        const bool ours = (old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction == &onEndingSignal;
        if (!ours && old.sa_handler != SIG_DFL) continue;
        installHandler(sig, &onEndingSignal, SA_ONSTACK);
    }
}

// abort() or std::terminate inside a check, or SIGABRT from outside. The
// runner's own fatal path restores the default action before it aborts, so it
// never comes here.
//   fatal error: aborted while check "{name}" was running
//   {file}:{line}:{column}: in {function}
//   {stack frames, innermost first, from where the signal was raised}
// then SIGABRT with its default action. Between checks only the progress line
// is cleared.
void onAbortSignal(int, siginfo_t*, void*) {
    if (!internal::inRunnerProcess() || !internal::enterFatalPath()) internal::endBySignal(SIGABRT);
    const std::string_view name = internal::runningCheckName();
    if (name.empty()) {
        internal::writeRaw("");
    } else {
        internal::FixedLine message;
        message.add("aborted while check \"");
        message.add(name);
        message.add("\" was running");
        // Leave out this handler and the kernel's signal return trampoline.
        internal::printFatalReport(message.text(), SourceLocation::current(), 2,
                                   internal::LeadingFrames::skip_runner);
    }
    internal::endBySignal(SIGABRT);
}

// std::terminate prints its own message (the exception it was called for)
// before it aborts: the progress line is cleared first.
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void onTerminate() {
    if (internal::inRunnerProcess()) internal::freezeProgressForFatal();
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

void installTerminateHandler() noexcept {
    if (std::get_terminate() == &onTerminate) return;
    previous_terminate = std::set_terminate(&onTerminate);
}

// --- Alternate signal stacks ---------------------------------------------------

// Room for symbolising the stack (libbacktrace, the demangler, which works on
// the stack) after the thread's own stack has overflowed.
constexpr std::size_t kAltStackBytes = 512 * 1024;

struct AltStack {
    void* mapping;
    std::size_t bytes;
};

// Gives the calling thread an alternate signal stack, with one guard page
// below it so that an overflow of it faults. The sanitizer build leaves the
// fatal signals, and their stacks, to AddressSanitizer.
AltStack installAltStack() noexcept {
#if defined(VORN_UNDER_ASAN)
    return {nullptr, 0};
#else
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    const std::size_t bytes = kAltStackBytes + page;
    void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return {nullptr, 0};
    (void)::mprotect(mem, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = kAltStackBytes;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mem, bytes);
        return {nullptr, 0};
    }
    return {mem, bytes};
#endif
}

void removeAltStack(AltStack alt) noexcept {
    if (alt.mapping == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    if (::sigaltstack(&ss, nullptr) == 0) ::munmap(alt.mapping, alt.bytes);
}

std::atomic<bool> main_alt_stack_made{false};

struct ThreadStart {
    void* (*body)(void*);
    void* arg;
    sigset_t mask;  // the creating thread's signal mask, restored once the stack is there
};

// The thread starts with every signal blocked and unblocks them only once its
// alternate stack is in place, so that no handler ever runs on it without one.
void* runnerThreadMain(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    const AltStack alt = installAltStack();
    ::pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
    void* result = start.body(start.arg);
    removeAltStack(alt);
    return result;
}

#if !defined(VORN_UNDER_ASAN)

std::string_view signalText(int sig) noexcept {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
        case SIGBUS: return "Bus error";
        case SIGILL: return "Illegal instruction";
        case SIGFPE: return "Arithmetic exception";
        default: return "Fatal signal";
    }
}

// Output:
//   {what} at address 0x{address}            a fault the kernel raised
//   {what} (sent by process {pid})           a signal sent with kill or raise
//   {stack frames, innermost first, from the interrupted function}
// then the abort signal. Runs on the alternate stack, so a stack overflow is
// reported too; takes no lock on the way out. In a process that a check
// forked, the signal ends the process as it would without the runner.
[[gnu::noinline]] void onFatalSignal(int sig, siginfo_t* info, void*) {
    if (!internal::inRunnerProcess()) internal::endBySignal(sig);
    if (!internal::enterFatalPath()) internal::abortProcess();
    internal::FixedLine line;
    line.add(signalText(sig));
    if (info->si_code > 0) {
        line.add(" at address 0x");
        line.addHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else {
        line.add(" (sent by process ");
        line.addDecimal(static_cast<unsigned long long>(info->si_pid));
        line.add(")");
    }
    line.endLine();
    internal::writeRaw(line.text());
    // Leave out this handler and the kernel's signal return trampoline.
    internal::printFatalStack(2, internal::LeadingFrames::skip_runner);
    internal::abortProcess();
}

void installFatalSignalHandlers() noexcept {
    // SA_NODEFER: a fault inside the handler enters it again and aborts at once,
    // instead of the kernel killing the process by the blocked signal.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) installHandler(sig, &onFatalSignal, SA_ONSTACK | SA_NODEFER);
}

#endif

}  // namespace

namespace internal {

void noteRunnerProcess() noexcept { runner_pid.store(::getpid()); }

bool inRunnerProcess() noexcept { return ::getpid() == runner_pid.load(); }

bool startRunnerThread(pthread_t& thread, void* (*body)(void*), void* arg) noexcept {
    auto* start = new (std::nothrow) ThreadStart{body, arg, {}};
    if (start == nullptr) return false;
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &start->mask);
    const sigset_t mine = start->mask;
    const bool started = ::pthread_create(&thread, nullptr, &runnerThreadMain, start) == 0;
    ::pthread_sigmask(SIG_SETMASK, &mine, nullptr);
    if (!started) delete start;
    return started;
}

}  // namespace internal

// Under AddressSanitizer the fault signals are left to its own handlers, which
// report faults (stack overflows included) with more detail.
void startUp() noexcept {
    openStandardDescriptors();
    internal::noteRunnerProcess();
    raiseStackLimit();
    installSigpipeHandler();
    unblockHandledSignals();
    if (!main_alt_stack_made.exchange(true)) (void)installAltStack();
#if !defined(VORN_UNDER_ASAN)
    installFatalSignalHandlers();
#endif
    installHandler(SIGABRT, &onAbortSignal, SA_ONSTACK);
    installEndingSignalHandlers();
    installTerminateHandler();
}

}  // namespace vorn_runner
