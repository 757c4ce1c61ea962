// A program that runs the runner over a table of its own, chosen by the
// environment variable VORN_FIXTURE_TABLE (this fixture's own), so that the
// runner's tests can watch its text, exit status and protocol from outside.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn/allocator.hpp"
#include "vorn/errors.hpp"
#include "vorn/expect.hpp"
#include "vorn/log.hpp"
#include "vorn/run.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define FIXTURE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIXTURE_ASAN 1
#endif
#endif

namespace {

// Text a static initialiser leaves in stdio's buffers before main, when asked.
[[maybe_unused]] const bool printed_before_main = [] {
    if (std::getenv("VORN_FIXTURE_PRINT_BEFORE_MAIN") == nullptr) return false;
    std::printf("printf before main\n");
    std::cout << "cout before main\n";
    return true;
}();

using vorn_runner::Check;
using vorn_runner::CheckResult;

CheckResult checkPasses() { return {}; }

CheckResult checkFails() {
    VORN_TRY(vorn_runner::expectApproxEqAbs(1.0, 1.5, 0.25));
    return {};
}

CheckResult checkSkips() { return vorn::unexpected(vorn_runner::Error::SkipCheck); }

// Requests a block from the check allocator and keeps it.
CheckResult checkLeaks() {
    auto r = vorn_runner::checkAllocator().request<double>(4);
    VORN_TRY(r);
    (*r)[0] = 1.0;
    return {};
}

// Gives back what it requests: no leak.
CheckResult checkGivesBack() {
    const vorn_runner::Allocator a = vorn_runner::checkAllocator();
    auto r = a.request<double>(4);
    VORN_TRY(r);
    a.giveBack(*r);
    return {};
}

CheckResult checkLogs() {
    vorn_runner::logError("first logged error");
    vorn_runner::logError("second logged error");
    return {};
}

// Runs until the test has seen the progress line drawn and types a line on the
// terminal (standard input), or for at most 10 s.
CheckResult checkSlow() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(left.count()) + 1) >= 0 || errno != EINTR) return {};
    }
}

// Long enough for the progress line to be drawn.
CheckResult checkSleeps() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {};
}

// --- Faults: what a careless check or a hostile environment does -------------

// Requests and frees heap blocks past the thread cache's sizes, so that nearly
// every moment is spent inside the heap's lock, until a helper thread sends
// this thread SIGSEGV.
CheckResult checkSignalInMalloc() {
    const pthread_t self = ::pthread_self();
    std::thread([self] {
        std::this_thread::sleep_for(std::chrono::microseconds(300 + ::getpid() % 16 * 100));
        ::pthread_kill(self, SIGSEGV);
    }).detach();
    for (std::size_t i = 0;; ++i) {
        char* volatile block = static_cast<char*>(std::malloc(2048 + i % 64 * 512));
        block[0] = 1;
        std::free(block);
    }
}

// Long enough for the progress line to be drawn, then a null pointer.
CheckResult checkNullAfterAWhile() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    volatile int* volatile p = nullptr;
    *p = 1;
    return {};
}

// Text without a line end, left on the screen while the check runs on.
CheckResult checkPartialLine() {
    vorn_runner::writeStderr("partial text");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    vorn_runner::writeStderr(" and the rest\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {};
}

// Hands its error on through one VORN_TRY forty times.
CheckResult handOn(int depth) {
    if (depth == 0) {
        VORN_TRY(vorn_runner::expect(false));
        return {};
    }
    VORN_TRY(handOn(depth - 1));
    return {};
}
CheckResult checkHandsOnFortyTimes() {
    VORN_TRY(handOn(39));
    return {};
}

// Fails at a place in a source file named by a relative path, found (or not)
// in the working directory. Defined at the end of this file.
CheckResult checkFailsInNamedFile();

CheckResult checkThrowsRuntimeError() { throw std::runtime_error("boom"); }
CheckResult checkThrowsInt() { throw 42; }

CheckResult checkExits() { std::exit(0); }
CheckResult checkQuickExits() { std::quick_exit(0); }
CheckResult checkUnderscoreExits() { ::_exit(7); }

// After the progress line had time to be drawn.
CheckResult checkAborts() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::abort();
}
void throwBoom() { throw std::runtime_error("boom"); }
void (*volatile thrower)() = &throwBoom;
void throwsThroughNoexcept() noexcept { thrower(); }
CheckResult checkTerminates() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    throwsThroughNoexcept();
    return {};
}

// Faults, each raised by the hardware (or the kernel), not sent.
CheckResult checkNullPointer() {
    volatile int* volatile p = nullptr;
    *p = 1;
    return {};
}
CheckResult checkTrap() { __builtin_trap(); }
CheckResult checkDividesByZero() {
    volatile int zero = 0;
    volatile int one = 1;
    volatile int q = one / zero;
    (void)q;
    return {};
}
// A page of a file past its end.
CheckResult checkReadsPastAFilesEnd() {
    const int fd = ::memfd_create("vorn_fixture", MFD_CLOEXEC);
    if (fd < 0) return vorn_runner::fail(vorn_runner::Error::TestUnexpectedResult);
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED) return vorn_runner::fail(vorn_runner::Error::TestUnexpectedResult);
    volatile char c = page[0];
    (void)c;
    return {};
}

// Forks a child that ends in its own way, and passes when the child ended so:
// none of the runner's hooks may act in the child.
CheckResult forkAndWait(void (*child)(), bool (*ended_right)(int status)) {
    const pid_t pid = ::fork();
    if (pid < 0) return vorn_runner::fail(vorn_runner::Error::TestUnexpectedResult);
    if (pid == 0) {
        child();
        ::_exit(99);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    VORN_TRY(vorn_runner::expect(ended_right(status)));
    return {};
}
CheckResult checkChildExits() {
    return forkAndWait([] { std::exit(3); }, [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 3; });
}
CheckResult checkChildQuickExits() {
    return forkAndWait([] { std::quick_exit(4); }, [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 4; });
}
CheckResult checkChildAborts() {
    return forkAndWait([] { std::abort(); }, [](int st) { return WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT; });
}
CheckResult checkChildGetsSigterm() {
    return forkAndWait([] { ::raise(SIGTERM); }, [](int st) { return WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM; });
}
CheckResult checkChildFaults() {
#if defined(FIXTURE_ASAN)
    return {};  // AddressSanitizer handles the fault signals in the child too
#else
    return forkAndWait([] { (void)checkNullPointer(); },
                       [](int st) { return WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV; });
#endif
}

// Opens two files: neither may take the number of a standard stream.
CheckResult checkOpensFiles() {
    const int a = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool apart = a > STDERR_FILENO && b > STDERR_FILENO;
    ::close(a);
    ::close(b);
    std::printf("stray printf of a check that opens files\n");
    std::fflush(stdout);
    VORN_TRY(vorn_runner::expect(apart));
    return {};
}

// Reads standard input, which in build-driver mode holds nothing for it.
CheckResult checkReadsStandardInput() {
    char buf[64];
    ssize_t n = 0;
    while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    VORN_TRY(vorn_runner::expect(n == 0));
    VORN_TRY(vorn_runner::expect(std::getchar() == EOF));
    return {};
}

// Standard error is full; a helper thread writes a long text through the
// runner, so that it holds the standard-error lock; the check then throws, and
// a moment later the helper gets SIGSEGV.
CheckResult checkThrowsWhileAnotherThreadWrites() {
    // First fill standard error, so that every later write blocks at once.
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    // In large pieces, then byte by byte: a pipe takes a small write only whole.
    const std::string filler(512, 'f');
    for (std::size_t piece : {filler.size(), std::size_t{1}}) {
        while (::write(STDERR_FILENO, filler.data(), piece) > 0 || errno == EINTR) {
        }
    }
    ::fcntl(STDERR_FILENO, F_SETFL, flags);
    static pthread_t helper;
    static const std::string text(256 * 1024, 'x');
    ::pthread_create(
        &helper, nullptr,
        [](void*) -> void* {
            vorn_runner::writeStderr(text);
            return nullptr;
        },
        nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
#if defined(FIXTURE_ASAN)
        // AddressSanitizer takes SIGSEGV; SIGABRT reaches the runner's path.
        ::pthread_kill(helper, SIGABRT);
#else
        ::pthread_kill(helper, SIGSEGV);
#endif
    }).detach();
    throw std::runtime_error("boom");
}

// A thread of the check's own whose stack overflows.
[[gnu::noinline]] int recurse(volatile unsigned char* prev, std::size_t depth) {
    volatile unsigned char frame[2048];
    frame[0] = prev != nullptr ? prev[0] : 1;
    if (depth == 0) return frame[0];
    return recurse(frame, depth + 1) + frame[0];
}
CheckResult checkOverflowsAThreadsStack() {
    std::thread([] { (void)recurse(nullptr, 1); }).join();
    return {};
}

// Asks every other thread of the process (the progress thread) whether its
// signal handlers run on an alternate signal stack.
std::atomic<int> answers{0};
std::atomic<int> on_alternate_stack{0};
void onAskAboutTheStack(int) {
    stack_t ss{};
    if (::sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_ONSTACK) != 0) on_alternate_stack.fetch_add(1);
    answers.fetch_add(1);
}
CheckResult checkOtherThreadsHaveAlternateStacks() {
    struct sigaction sa {};
    sa.sa_handler = &onAskAboutTheStack;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESTART;
    ::sigaction(SIGUSR1, &sa, nullptr);
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    int asked = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return vorn_runner::fail(vorn_runner::Error::TestUnexpectedResult);
    while (const dirent* e = ::readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid <= 0 || tid == self) continue;
        if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1) == 0) asked += 1;
    }
    ::closedir(tasks);
    for (int i = 0; i < 1000 && answers.load() < asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    VORN_TRY(vorn_runner::expect(asked >= 1));
    VORN_TRY(vorn_runner::expect(answers.load() == asked));
    VORN_TRY(vorn_runner::expect(on_alternate_stack.load() == asked));
    return {};
}

// Blocks SIGALRM on this (the main) thread, so that the fixture's interval
// timer interrupts the progress thread.
CheckResult checkBlocksAlarmHere() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return {};
}

// Writes to standard output in every usual way.
CheckResult checkWritesToStdout() {
    const std::string_view raw = "stray write\n";
    if (::write(STDOUT_FILENO, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) {
        return vorn_runner::fail(vorn_runner::Error::TestUnexpectedResult);
    }
    std::printf("stray printf\n");
    std::fflush(stdout);
    std::cout << "stray cout" << std::endl;
    std::printf("stray printf, left in the buffer\n");
    return {};
}

// About 24 KiB of report text.
CheckResult checkWritesALot() {
    for (int i = 0; i < 400; ++i) vorn_runner::writeStderr("line " + std::to_string(i) + " of a long text a check writes\n");
    return {};
}

constexpr Check kPass[] = {
    {"vorn_fixture.test.passes", &checkPasses},
    {"vorn_fixture.test.gives back what it requests", &checkGivesBack},
};
constexpr Check kMixed[] = {
    {"vorn_fixture.test.passes", &checkPasses},
    {"vorn_fixture.test.fails", &checkFails},
    {"vorn_fixture.test.skips", &checkSkips},
    {"vorn_fixture.test.leaks", &checkLeaks},
    {"vorn_fixture.test.logs", &checkLogs},
};
constexpr Check kSkip[] = {
    {"vorn_fixture.test.passes", &checkPasses},
    {"vorn_fixture.test.skips", &checkSkips},
};
constexpr Check kOne[] = {{"vorn_fixture.test.passes", &checkPasses}};
constexpr Check kLeak[] = {{"vorn_fixture.test.leaks", &checkLeaks}};
constexpr Check kLog[] = {{"vorn_fixture.test.logs", &checkLogs}};
constexpr Check kFail[] = {{"vorn_fixture.test.fails", &checkFails}};
constexpr Check kSlow[] = {
    {"vorn_fixture.test.slow: Π² = Π", &checkSlow},
    {"vorn_fixture.test.fails", &checkFails},
};

constexpr Check kSignalInMalloc[] = {{"vorn_fixture.test.signal while in malloc", &checkSignalInMalloc}};
constexpr Check kNull[] = {
    {"vorn_fixture.test.passes", &checkPasses},
    {"vorn_fixture.test.null pointer", &checkNullAfterAWhile},
};
constexpr Check kWide[] = {
    {"vorn_fixture.test.宽字符的检查名称很长很长很长", &checkSlow},
    {"vorn_fixture.test.fails", &checkFails},
};
constexpr Check kCombining[] = {
    {"vorn_fixture.test.e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", &checkSlow},
};
constexpr Check kPartial[] = {{"vorn_fixture.test.partial line", &checkPartialLine}};
constexpr Check kRecursion[] = {{"vorn_fixture.test.hands on forty times", &checkHandsOnFortyTimes}};
constexpr Check kNamedFile[] = {{"vorn_fixture.test.fails in a named file", &checkFailsInNamedFile}};
constexpr Check kThrows[] = {
    {"vorn_fixture.test.throws std::runtime_error", &checkThrowsRuntimeError},
    {"vorn_fixture.test.throws int", &checkThrowsInt},
};
constexpr Check kExit[] = {{"vorn_fixture.test.exits", &checkExits}};
constexpr Check kStdout[] = {
    {"vorn_fixture.test.writes to standard output", &checkWritesToStdout},
    {"vorn_fixture.test.passes", &checkPasses},
};
constexpr Check kBulky[] = {
    {"vorn_fixture.test.writes a lot", &checkWritesALot},
    {"vorn_fixture.test.fails", &checkFails},
    {"vorn_fixture.test.writes a lot", &checkWritesALot},
    {"vorn_fixture.test.leaks", &checkLeaks},
};

constexpr Check kSleeps[] = {{"vorn_fixture.test.sleeps", &checkSleeps}};
constexpr Check kQuickExit[] = {{"vorn_fixture.test.quick_exits", &checkQuickExits}};
constexpr Check kUnderscoreExit[] = {{"vorn_fixture.test._exits", &checkUnderscoreExits}};
constexpr Check kThreadOverflow[] = {{"vorn_fixture.test.overflows a thread's stack", &checkOverflowsAThreadsStack}};
constexpr Check kAltStacks[] = {
    {"vorn_fixture.test.other threads have alternate stacks", &checkOtherThreadsHaveAlternateStacks}};
constexpr Check kAborts[] = {{"vorn_fixture.test.aborts", &checkAborts}};
constexpr Check kTerminates[] = {{"vorn_fixture.test.terminates", &checkTerminates}};
constexpr Check kSegv[] = {{"vorn_fixture.test.null pointer", &checkNullPointer}};
constexpr Check kIll[] = {{"vorn_fixture.test.trap", &checkTrap}};
constexpr Check kFpe[] = {{"vorn_fixture.test.division by zero", &checkDividesByZero}};
constexpr Check kBus[] = {{"vorn_fixture.test.page past a file's end", &checkReadsPastAFilesEnd}};
constexpr Check kFork[] = {
    {"vorn_fixture.test.forked child exits", &checkChildExits},
    {"vorn_fixture.test.forked child quick_exits", &checkChildQuickExits},
    {"vorn_fixture.test.forked child aborts", &checkChildAborts},
    {"vorn_fixture.test.forked child gets SIGTERM", &checkChildGetsSigterm},
    {"vorn_fixture.test.forked child faults", &checkChildFaults},
};
constexpr Check kOpensFiles[] = {{"vorn_fixture.test.opens files", &checkOpensFiles}};
constexpr Check kReadsStdin[] = {{"vorn_fixture.test.reads standard input", &checkReadsStandardInput}};
constexpr Check kStderrLock[] = {
    {"vorn_fixture.test.throws while another thread writes", &checkThrowsWhileAnotherThreadWrites}};

// 150 quick checks with long names: about 12 KiB of progress reports. The
// first blocks SIGALRM on the main thread.
std::span<const Check> manyChecks() {
    static std::deque<std::string> names;
    static std::vector<Check> table;
    if (table.empty()) {
        for (int i = 0; i < 150; ++i) {
            names.push_back("vorn_fixture.test.many " + std::to_string(i) + ": a name long enough to fill a pipe soon");
            table.push_back({names.back(), i == 0 ? &checkBlocksAlarmHere : &checkPasses});
        }
    }
    return table;
}

void onAlarm(int) {}

// An interval timer whose handler interrupts what it lands in (no SA_RESTART).
void startIntervalTimer() {
    struct sigaction sa {};
    sa.sa_handler = &onAlarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGALRM, &sa, nullptr);
    itimerval every{{0, 2000}, {0, 2000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
}

// Takes every free descriptor ("all"), or all but one ("but-one"), as a parent
// that leaves descriptors open up to the limit would. The runner needs two for
// the protocol; the one left also lets LeakSanitizer read /proc at exit.
void takeFreeDescriptors(std::string_view how) {
    int last = -1;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) last = fd;
    if (how == "but-one" && last >= 0) ::close(last);
}

std::span<const Check> chooseTable() {
    const char* name = std::getenv("VORN_FIXTURE_TABLE");
    const std::string_view n = name == nullptr ? "" : name;
    if (n == "pass") return kPass;
    if (n == "one") return kOne;
    if (n == "mixed") return kMixed;
    if (n == "skip") return kSkip;
    if (n == "leak") return kLeak;
    if (n == "log") return kLog;
    if (n == "fail") return kFail;
    if (n == "slow") return kSlow;
    if (n == "signal-in-malloc") return kSignalInMalloc;
    if (n == "null") return kNull;
    if (n == "wide") return kWide;
    if (n == "combining") return kCombining;
    if (n == "partial") return kPartial;
    if (n == "recursion") return kRecursion;
    if (n == "named-file") return kNamedFile;
    if (n == "throws") return kThrows;
    if (n == "exit") return kExit;
    if (n == "stdout") return kStdout;
    if (n == "bulky") return kBulky;
    if (n == "sleeps") return kSleeps;
    if (n == "quick-exit") return kQuickExit;
    if (n == "underscore-exit") return kUnderscoreExit;
    if (n == "thread-overflow") return kThreadOverflow;
    if (n == "alt-stacks") return kAltStacks;
    if (n == "aborts") return kAborts;
    if (n == "terminates") return kTerminates;
    if (n == "segv") return kSegv;
    if (n == "ill") return kIll;
    if (n == "fpe") return kFpe;
    if (n == "bus") return kBus;
    if (n == "fork") return kFork;
    if (n == "opens-files") return kOpensFiles;
    if (n == "reads-stdin") return kReadsStdin;
    if (n == "stderr-lock") return kStderrLock;
    if (n == "many") return manyChecks();
    return {};  // "empty" and anything else
}

}  // namespace

int main(int argc, char** argv) {
    vorn_runner::startUp();
    if (std::getenv("VORN_FIXTURE_INTERVAL_TIMER") != nullptr) startIntervalTimer();
    if (const char* how = std::getenv("VORN_FIXTURE_TAKE_DESCRIPTORS")) takeFreeDescriptors(how);
    return vorn_runner::runMain(chooseTable(), argc, argv);
}

// Last in the file: what follows claims to come from "vorn_fixture_named.cpp", a
// relative path that the trace looks up in the working directory.
#line 3 "vorn_fixture_named.cpp"
namespace {
CheckResult checkFailsInNamedFile() {
    VORN_TRY(vorn_runner::expect(false));
    return {};
}
}  // namespace
