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
bool exit_hook_armed = false;

[[nodiscard]] std::string quotedName(const Check& check) {
    std::string s = "check \"";
    s += check.name;
    s += '"';
    return s;
}

// Registered with atexit: an exit while a check runs (the check called exit,
// or another thread did) takes the fatal path, which names the check.
void onExit() {
    const Check* check = running_check.load();
    if (check == nullptr) return;
    fatal("exit called while " + quotedName(*check) + " was running");
}

[[nodiscard]] std::string typeName(const std::type_info* type) {
    if (type == nullptr) return "an exception of unknown type";
    FixedLine line;
    addDemangled(line, type->name());
    return std::string(line.text());
}

// Nothing in the system throws, so an exception that leaves a check is a
// violated internal condition: the fatal path, naming the check and what it
// threw.
CheckResult callCheck(const Check& check) {
    try {
        return check.fn();
    } catch (const std::exception& e) {
        fatal(quotedName(check) + " threw " + typeName(&typeid(e)) + ": " + e.what());
    } catch (...) {
        fatal(quotedName(check) + " threw " + typeName(abi::__cxa_current_exception_type()));
    }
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
    if (!exit_hook_armed) exit_hook_armed = std::atexit(&onExit) == 0;
    running_check.store(&check);
    const CheckResult r = callCheck(check);
    running_check.store(nullptr);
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

int runMain(std::span<const Check> table, int argc, const char* const* argv) {
    bool listen = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--listen=-") fatal("unrecognized command line argument");
        listen = true;
    }
    return listen ? internal::runDriver(table) : internal::runTerminal(table);
}

}  // namespace vorn_runner
