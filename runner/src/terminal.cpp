// Terminal mode: runs every check in table order and reports on standard error.
//
// When standard error is not a terminal, each check gets "{d}/{d} {s}..." before
// it and its verdict after it, so messages printed during the check sit between
// the two. On a terminal a pass prints nothing and the other verdicts print the
// whole line at once; the progress display shows what is running.
#include <unistd.h>

#include <string>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/errors.hpp"
#include "vorn/fatal.hpp"
#include "vorn/log.hpp"
#include "vorn/run.hpp"

namespace vorn_runner::internal {

namespace {

struct TerminalReport {
    bool terminal;
    std::size_t passed = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    std::size_t leaked = 0;
    std::size_t logged = 0;
};

std::string position(const Event& e) {
    std::string s = std::to_string(e.index + 1);
    s += '/';
    s += std::to_string(e.total);
    s += ' ';
    s += e.name;
    s += "...";
    return s;
}

void onEvent(void* context, const Event& e) {
    auto& report = *static_cast<TerminalReport*>(context);
    switch (e.kind) {
        case EventKind::started:
            progressCheckStarted(e.index);
            if (!report.terminal) writeStderr(position(e));
            return;
        case EventKind::passed:
            if (!report.terminal) deferStderr("OK\n");
            return;
        case EventKind::skipped:
            writeStderr(report.terminal ? position(e) + "SKIP\n" : std::string("SKIP\n"));
            return;
        case EventKind::failed: {
            std::string verdict = report.terminal ? position(e) : std::string();
            verdict += "FAIL (";
            verdict += errorName(e.error);
            verdict += ")\n";
            writeStderr(verdict);
            printTrace(e.trace);
            return;
        }
        case EventKind::leaked:
            return;
    }
    unreachable();
}

}  // namespace

int runTerminal(std::span<const Check> table) {
    TerminalReport report{::isatty(STDERR_FILENO) == 1};
    startProgress(chooseProgressTarget(report.terminal), table);
    const Reporter reporter{&report, &onEvent};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Outcome o = runCheck(table, i, reporter);
        if ((o.bits & Outcome::kFailed) != 0) report.failed += 1;
        else if ((o.bits & Outcome::kSkipped) != 0) report.skipped += 1;
        else report.passed += 1;
        if ((o.bits & Outcome::kLeaked) != 0) report.leaked += 1;
        report.logged = checkedAdd(report.logged, o.errors_logged);
    }
    stopProgress();

    std::string summary;
    if (report.passed == table.size()) {
        summary = "All " + std::to_string(report.passed) + " tests passed.\n";
    } else {
        summary = std::to_string(report.passed) + " passed; " + std::to_string(report.skipped) + " skipped; " +
                  std::to_string(report.failed) + " failed.\n";
    }
    if (report.logged != 0) summary += std::to_string(report.logged) + " errors were logged.\n";
    if (report.leaked != 0) summary += std::to_string(report.leaked) + " tests leaked memory.\n";
    writeStderr(summary);
    return (report.failed != 0 || report.leaked != 0 || report.logged != 0) ? 1 : 0;
}

}  // namespace vorn_runner::internal
