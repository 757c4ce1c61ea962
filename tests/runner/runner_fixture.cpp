// A program that runs the runner over a table of its own, chosen by the
// environment variable VORN_FIXTURE_TABLE (this fixture's own), so that the
// runner's tests can watch its text, exit status and protocol from outside.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "vorn/allocator.hpp"
#include "vorn/errors.hpp"
#include "vorn/expect.hpp"
#include "vorn/log.hpp"
#include "vorn/run.hpp"

namespace {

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
    pollfd in{0, POLLIN, 0};
    while (::poll(&in, 1, 10000) < 0 && errno == EINTR) {
    }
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
    return {};  // "empty" and anything else
}

}  // namespace

int main(int argc, char** argv) {
    vorn_runner::startUp();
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
