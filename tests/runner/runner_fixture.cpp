// A program that runs the runner over a table of its own, chosen by the
// environment variable VORN_FIXTURE_TABLE (this fixture's own), so that the
// runner's tests can watch its text, exit status and protocol from outside.
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "vorn/runner.hpp"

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
    return {};  // "empty" and anything else
}

}  // namespace

int main(int argc, char** argv) {
    vorn_runner::startUp();
    return vorn_runner::runMain(chooseTable(), argc, argv);
}
