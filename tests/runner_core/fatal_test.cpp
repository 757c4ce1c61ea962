// The fatal-error path, stack traces, the fatal-signal handlers and start-up.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "capture.hpp"
#include "internal.hpp"
#include "vorn/fatal.hpp"
#include "vorn/run.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define RUNNER_CORE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUNNER_CORE_ASAN 1
#endif
#endif

namespace runner_core {
namespace {

// Placed after the last call of a helper, so that the call is no tail call and
// the helper keeps a frame of its own in the stack trace.
inline void keepFrame() { asm volatile("" ::: "memory"); }

// Each raises one internal condition from a frame of its own name.
[[gnu::noinline]] void raiseCustomFatal() { vorn_runner::fatal("custom condition"); }
[[gnu::noinline]] void indexPastTheEnd() { vorn_runner::checkIndex(5, 5); }
[[gnu::noinline]] void addPastIntMax() {
    volatile int big = INT_MAX;
    (void)vorn_runner::checkedAdd(static_cast<int>(big), 1);
}
[[gnu::noinline]] void multiplyPastSizeMax() {
    volatile std::size_t big = SIZE_MAX / 2 + 1;
    (void)vorn_runner::checkedMul(static_cast<std::size_t>(big), std::size_t{2});
}
[[gnu::noinline]] void reachTheUnreachable() { vorn_runner::unreachable(); }

// The message, the place of the call and the stack, whose first frame is the
// caller: the fatal path's own frames are left out.
TEST(FatalDeath, MessagePlaceAndStack) {
    struct Case {
        void (*fn)();
        const char* pattern;
    } const cases[] = {
        {&raiseCustomFatal,
         "^fatal error: custom condition\n[^\n]*fatal_test\\.cpp:[0-9]+:[0-9]+: in [^\n]*raiseCustomFatal[^\n]*\n"
         "[^\n]*fatal_test\\.cpp:[0-9]+: 0x[0-9a-f]+ in runner_core::\\(anonymous namespace\\)::raiseCustomFatal\\(\\)\n"},
        {&indexPastTheEnd,
         "^fatal error: index out of bounds\n[^\n]*fatal_test\\.cpp:[0-9]+:[0-9]+: in [^\n]*indexPastTheEnd[^\n]*\n[^\n]*"
         "fatal_test\\.cpp:[0-9]+: 0x[0-9a-f]+ in runner_core::\\(anonymous namespace\\)::indexPastTheEnd\\(\\)\n"},
        {&addPastIntMax,
         "^fatal error: integer overflow\n[^\n]*fatal_test\\.cpp:[0-9]+:[0-9]+: in [^\n]*addPastIntMax[^\n]*\n[^\n]*"
         "fatal_test\\.cpp:[0-9]+: 0x[0-9a-f]+ in runner_core::\\(anonymous namespace\\)::addPastIntMax\\(\\)\n"},
        {&multiplyPastSizeMax,
         "^fatal error: integer overflow\n[^\n]*fatal_test\\.cpp:[0-9]+:[0-9]+: in [^\n]*multiplyPastSizeMax[^\n]*\n[^\n]*"
         "fatal_test\\.cpp:[0-9]+: 0x[0-9a-f]+ in runner_core::\\(anonymous namespace\\)::multiplyPastSizeMax\\(\\)\n"},
        {&reachTheUnreachable,
         "^fatal error: reached unreachable code\n[^\n]*fatal_test\\.cpp:[0-9]+:[0-9]+: in [^\n]*reachTheUnreachable[^\n]*\n[^\n]*"
         "fatal_test\\.cpp:[0-9]+: 0x[0-9a-f]+ in runner_core::\\(anonymous namespace\\)::reachTheUnreachable\\(\\)\n"},
    };
    for (const Case& c : cases) EXPECT_EXIT(c.fn(), testing::KilledBySignal(SIGABRT), c.pattern);
}

// A fatal error, or a fault, while one is being reported aborts at once,
// printing nothing more.
TEST(FatalDeath, FatalWhileReportingAbortsAtOnce) {
    EXPECT_EXIT(
        {
            if (!vorn_runner::internal::enterFatalPath()) ::_exit(1);
            vorn_runner::fatal("second");
        },
        testing::KilledBySignal(SIGABRT), "^$");
#if !defined(RUNNER_CORE_ASAN)
    EXPECT_EXIT(
        {
            vorn_runner::startUp();
            if (!vorn_runner::internal::enterFatalPath()) ::_exit(1);
            std::raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGABRT), "^$");
#endif
}

[[gnu::noinline]] void printHere() {
    vorn_runner::internal::printFatalStack(0, vorn_runner::internal::LeadingFrames::skip_runner);
    keepFrame();
}

TEST(StackTrace, CurrentStackStartsAtTheCaller) {
    StderrCapture capture;
    printHere();
    const std::string text = capture.finish();
    EXPECT_EQ(text.find("printFatalStack"), std::string::npos) << text;
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_NE(first.find("fatal_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(first.find(": 0x"), std::string::npos) << text;
    EXPECT_NE(first.find(" in runner_core::(anonymous namespace)::printHere()"), std::string::npos) << text;
    // The next frame is the test body that called it.
    EXPECT_NE(text.find("StackTrace_CurrentStackStartsAtTheCaller_Test::TestBody()"), std::string::npos) << text;
}

[[gnu::noinline]] vorn_runner::internal::CapturedStack captureHere() {
    const vorn_runner::internal::CapturedStack stack = vorn_runner::internal::captureStack(0);
    keepFrame();
    return stack;
}

TEST(StackTrace, CapturedStackSymbolisesLater) {
    const vorn_runner::internal::CapturedStack stack = captureHere();
    ASSERT_GE(stack.len, 2u);
    StderrCapture capture;
    vorn_runner::internal::printCapturedStack(stack);
    const std::string text = capture.finish();
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_NE(first.find(" in runner_core::(anonymous namespace)::captureHere()"), std::string::npos) << text;
    // A pc that no object knows prints as a bare pc.
    vorn_runner::internal::CapturedStack unknown{};
    unknown.pcs[0] = 0x10;
    unknown.len = 1;
    StderrCapture capture2;
    vorn_runner::internal::printCapturedStack(unknown);
    EXPECT_EQ(capture2.finish(), "0x10 in ??? (no debug info)\n");
}

// Names are demangled into the line itself, without the heap (the fatal-signal
// path uses the same code); what does not demangle, or is too long for the
// demangler's stack, is printed as it is.
TEST(StackTrace, DemanglesIntoAFixedLine) {
    const std::string long_name = "_Z" + std::to_string(2000) + std::string(2000, 'x') + "v";
    struct Case {
        std::string mangled;
        std::string text;
    } const cases[] = {
        {"_ZN11runner_core12_GLOBAL__N_115readAddress0x10Ev", "runner_core::(anonymous namespace)::readAddress0x10()"},
        {"_Z1fv", "f()"},
        {"_ZN4vorn8expectedIdN11vorn_runner5ErrorEE5valueEv", "vorn::expected<double, vorn_runner::Error>::value()"},
        {"St13runtime_error", "std::runtime_error"},
        {"i", "int"},
        {"main", "main"},
        {"_Zbogus", "_Zbogus"},
        {long_name, long_name},
    };
    for (const Case& c : cases) {
        vorn_runner::internal::FixedLine line;
        line.add("in ");
        vorn_runner::internal::addDemangled(line, c.mangled.c_str());
        EXPECT_EQ("in " + c.text, line.text()) << c.mangled;
    }
}

// --- Fatal signals ------------------------------------------------------------------

#if !defined(RUNNER_CORE_ASAN)

[[gnu::noinline]] void readAddress0x10() {
    volatile int* volatile p = reinterpret_cast<int*>(0x10);
    (void)*p;
}
[[gnu::noinline]] void raiseSegv() {
    std::raise(SIGSEGV);
    keepFrame();
}
[[gnu::noinline]] void raiseBus() {
    std::raise(SIGBUS);
    keepFrame();
}
[[gnu::noinline]] void raiseFpe() {
    std::raise(SIGFPE);
    keepFrame();
}
[[gnu::noinline]] void executeTrap() { __builtin_trap(); }
[[gnu::noinline]] int recurseForever(volatile unsigned char* prev, std::size_t depth) {
    volatile unsigned char frame[2048];
    frame[0] = prev != nullptr ? prev[0] : 1;
    if (depth == 0) return frame[0];
    return recurseForever(frame, depth + 1) + frame[0];
}
[[gnu::noinline]] void overflowTheStack() { (void)recurseForever(nullptr, 1); }
#endif

TEST(FatalSignalDeath, MessageStackAndAbort) {
#if defined(RUNNER_CORE_ASAN)
    GTEST_SKIP() << "AddressSanitizer handles the fatal signals";
#else
    const std::string pid = "[0-9]+";
    struct Case {
        void (*fn)();
        std::string pattern;
    } const cases[] = {
        // A fault: the interrupted function is the first frame, the handler and
        // the signal trampoline are left out.
        {&readAddress0x10, "^Segmentation fault at address 0x10\n[^\n]*"
                           "fatal_test\\.cpp:[0-9]+: 0x[0-9a-f]+ in runner_core::\\(anonymous namespace\\)::readAddress0x10\\(\\)\n"},
        {&raiseSegv, "^Segmentation fault \\(sent by process " + pid + "\\)\n.*raiseSegv\\(\\)\n"},
        {&raiseBus, "^Bus error \\(sent by process " + pid + "\\)\n.*raiseBus\\(\\)\n"},
        {&raiseFpe, "^Arithmetic exception \\(sent by process " + pid + "\\)\n.*raiseFpe\\(\\)\n"},
        {&executeTrap, "^Illegal instruction at address 0x[0-9a-f]+\n.*executeTrap\\(\\)\n"},
        {&overflowTheStack, "^Segmentation fault at address 0x[0-9a-f]+\n.*recurseForever"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                vorn_runner::startUp();
                c.fn();
            },
            testing::KilledBySignal(SIGABRT), c.pattern);
    }
#endif
}

// A stack overflow on a thread of the runner's own (the progress thread) is
// reported as one on the main thread: the thread has an alternate signal
// stack of its own.
TEST(FatalSignalDeath, OverflowOnARunnerThreadIsReported) {
#if defined(RUNNER_CORE_ASAN)
    GTEST_SKIP() << "AddressSanitizer handles the fatal signals";
#else
    EXPECT_EXIT(
        {
            vorn_runner::startUp();
            pthread_t thread;
            const auto body = [](void*) -> void* {
                overflowTheStack();
                return nullptr;
            };
            if (!vorn_runner::internal::startRunnerThread(thread, body, nullptr)) ::_exit(2);
            ::pthread_join(thread, nullptr);
            ::_exit(3);
        },
        testing::KilledBySignal(SIGABRT), "^Segmentation fault at address 0x[0-9a-f]+\n.*recurseForever");
#endif
}

// abort() while no check runs: only the progress line (none here) is cleared,
// nothing is printed, and SIGABRT ends the process.
TEST(StartUp, AnAbortBetweenChecksPrintsNothing) {
    EXPECT_EXIT(
        {
            vorn_runner::startUp();
            std::abort();
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST(StartUp, SigpipeIsHarmless) {
    EXPECT_EXIT(
        {
            vorn_runner::startUp();
            std::raise(SIGPIPE);
            int fds[2];
            if (::pipe(fds) != 0) ::_exit(2);
            ::close(fds[0]);
            const bool epipe = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
            ::_exit(epipe ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// A stack limit as text: a number of bytes or "unlimited".
std::string limitText(rlim_t limit) { return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit); }

TEST(StartUp, RaisesTheSoftStackLimit) {
    constexpr rlim_t MiB = 1024 * 1024;
    struct Case {
        rlim_t soft, hard, expected;
    } const cases[] = {
        {8 * MiB, RLIM_INFINITY, 16 * MiB},
        {8 * MiB, 32 * MiB, 16 * MiB},
        {8 * MiB, 12 * MiB, 12 * MiB},  // never above the hard limit
        {8 * MiB, 8 * MiB, 8 * MiB},
        {32 * MiB, RLIM_INFINITY, 32 * MiB},  // never lowered
        {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
    };
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &now), 0);
    // A hard limit can be lowered but not raised again without privilege: rows
    // that need a higher one than the present one cannot run, and say so.
    std::size_t not_run = 0;
    std::string not_run_rows;
    for (const Case& c : cases) {
        if (now.rlim_max != RLIM_INFINITY && (c.hard == RLIM_INFINITY || c.hard > now.rlim_max)) {
            not_run += 1;
            not_run_rows += " (soft " + limitText(c.soft) + ", hard " + limitText(c.hard) + ")";
            continue;
        }
        EXPECT_EXIT(
            {
                struct rlimit set {};
                set.rlim_cur = c.soft;
                set.rlim_max = c.hard;
                if (::setrlimit(RLIMIT_STACK, &set) != 0) ::_exit(2);
                vorn_runner::startUp();
                struct rlimit got {};
                if (::getrlimit(RLIMIT_STACK, &got) != 0) ::_exit(3);
                ::_exit(got.rlim_cur == c.expected && got.rlim_max == c.hard ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.soft << " " << c.hard;
    }
    if (not_run != 0)
        GTEST_SKIP() << not_run << " of " << std::size(cases) << " rows did not run, as the hard stack limit is "
                     << limitText(now.rlim_max) << ":" << not_run_rows;
}

}  // namespace
}  // namespace runner_core
