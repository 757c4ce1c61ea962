// The command line and the loop that runs one check.
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/allocator.hpp"
#include "vorn/errors.hpp"
#include "vorn/fatal.hpp"
#include "vorn/run.hpp"

namespace vorn_runner {

namespace internal {

std::uint32_t resultFlags(const Outcome& outcome) noexcept {
    const std::size_t logged = std::min<std::size_t>(outcome.errors_logged, kMaxLoggedInFlags);
    return outcome.bits | (static_cast<std::uint32_t>(logged) << 3);
}

namespace {
void emit(Reporter reporter, const Event& e) {
    if (reporter.event != nullptr) reporter.event(reporter.context, e);
}

// The check that is running, if any: a process that ends while a check runs
// must not read as a success.
std::atomic<const Check*> running_check{nullptr};
bool exit_hooks_armed = false;

[[nodiscard]] std::string quotedName(const Check& check) {
    std::string s = "check \"";
    s += check.name;
    s += '"';
    return s;
}

// Registered with atexit and at_quick_exit: an exit while a check runs (the
// check called exit or quick_exit, or another thread did) takes the fatal
// path, which names the check. In a process that a check forked, the exit is
// the child's own and goes on.
void onExitWhileRunning(std::string_view how) {
    const Check* check = running_check.load();
    if (check == nullptr || !inRunnerProcess()) return;
    fatal(std::string(how) + " called while " + quotedName(*check) + " was running");
}
void onExit() { onExitWhileRunning("exit"); }
void onQuickExit() { onExitWhileRunning("quick_exit"); }

void armExitHooks() {
    if (exit_hooks_armed) return;
    exit_hooks_armed = std::atexit(&onExit) == 0 && std::at_quick_exit(&onQuickExit) == 0;
}

[[nodiscard]] std::string typeName(const std::type_info* type) {
    if (type == nullptr) return "an exception of unknown type";
    FixedLine line;
    addDemangled(line, type->name());
    return std::string(line.text());
}

// The fatal path for an exception that left a check. Its stack starts in the
// function that caught it and goes on through the runner's frames that called
// the check, as the stack of an exit inside a check does.
[[gnu::noinline]] [[noreturn]] void fatalThrew(const std::string& message,
                                               SourceLocation loc = SourceLocation::current()) {
    if (!enterFatalPath()) abortProcess();
    // Leave out this function's own frame.
    printFatalReport(message, loc, 1, LeadingFrames::keep);
    abortProcess();
}

// Nothing in the system throws, so an exception that leaves a check is a
// violated internal condition: the fatal path, naming the check and what it
// threw.
CheckResult callCheck(const Check& check) {
    try {
        return check.fn();
    } catch (const std::exception& e) {
        fatalThrew(quotedName(check) + " threw " + typeName(&typeid(e)) + ": " + e.what());
    } catch (...) {
        fatalThrew(quotedName(check) + " threw " + typeName(abi::__cxa_current_exception_type()));
    }
}
}  // namespace

std::string_view runningCheckName() noexcept {
    const Check* check = running_check.load();
    return check == nullptr ? std::string_view() : check->name;
}

Outcome runCheck(std::span<const Check> table, std::size_t index, Reporter reporter) {
    checkIndex(index, table.size());
    const Check& check = table[index];
    LeakCheckingAllocator& gpa = checkAllocatorInstance();
    gpa.reset();
    clearTrace();
    resetLoggedErrors();

    Event e{EventKind::started, index, table.size(), check.name, Error::SkipCheck, {}, 0};
    emit(reporter, e);

    Outcome outcome{0, 0};
    armExitHooks();
    running_check.store(&check);
    const CheckResult r = callCheck(check);
    running_check.store(nullptr);
    if (r) {
        e.kind = EventKind::passed;
    } else if (r.error() == Error::SkipCheck) {
        outcome.bits |= Outcome::kSkipped;
        e.kind = EventKind::skipped;
        e.error = r.error();
    } else {
        outcome.bits |= Outcome::kFailed;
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

int runMain(std::span<const Check> table, int argc, const char* const* argv) {
    internal::noteRunnerProcess();
    bool listen = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--listen=-") fatal("unrecognized command line argument");
        listen = true;
    }
    return listen ? internal::runDriver(table) : internal::runTerminal(table);
}

}  // namespace vorn_runner
