// Process start-up: the stack limit and the signal handlers.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal.hpp"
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
// reported too; takes no lock on the way out.
[[gnu::noinline]] void onFatalSignal(int sig, siginfo_t* info, void*) {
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
    internal::printCurrentStackRaw(2);
    internal::abortProcess();
}

// Room for symbolising the stack (libbacktrace, the demangler, which works on
// the stack) after the thread's own stack has overflowed.
constexpr std::size_t kAltStackBytes = 512 * 1024;

void installAltStack() noexcept {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    // One guard page below the stack, so that an overflow of it faults.
    void* mem = ::mmap(nullptr, kAltStackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
    if (mem == MAP_FAILED) return;
    (void)::mprotect(mem, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = kAltStackBytes;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0) ::munmap(mem, kAltStackBytes + page);
}

void installFatalSignalHandlers() noexcept {
    struct sigaction sa {};
    sa.sa_sigaction = &onFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER: a fault inside the handler enters it again and aborts at once,
    // instead of the kernel killing the process by the blocked signal.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(sig, &sa, nullptr);
}

std::atomic<bool> alt_stack_made{false};

#endif

}  // namespace

// Under AddressSanitizer the fatal signals are left to its own handlers, which
// report faults (stack overflows included) with more detail.
void startUp() noexcept {
    raiseStackLimit();
    installSigpipeHandler();
#if !defined(VORN_UNDER_ASAN)
    if (!alt_stack_made.exchange(true)) installAltStack();
    // Made here, not in the handler: making it takes memory.
    internal::prepareStackTraces();
    installFatalSignalHandlers();
#endif
}

}  // namespace vorn_runner
