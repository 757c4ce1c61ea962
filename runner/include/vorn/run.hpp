// The table of checks and the run: process start-up, then terminal mode or the
// build-driver protocol over the table.
#pragma once

#include <span>
#include <string_view>

#include "vorn/errors.hpp"

namespace vorn_runner {

using CheckFn = CheckResult (*)();

struct Check {
    std::string_view name;  // full name: module, ".test.", the check's own name
    CheckFn fn;
};

// Process start-up, before anything else opens a file: puts /dev/null on any
// of descriptors 0 to 2 that is closed (so that every transfer on it still
// fails), raises the soft stack limit toward 16 MiB (never above the hard
// limit, never lowering it), unblocks the fault signals and SIGABRT, gives the
// main thread an alternate signal stack, and installs the handlers: SIGSEGV,
// SIGBUS, SIGILL and SIGFPE print what happened and a stack trace, then abort
// (left to AddressSanitizer when built with it); SIGABRT names the check that
// was running; SIGINT, SIGTERM, SIGHUP and SIGQUIT (unless ignored) clear the
// progress line and end the process by the signal; SIGPIPE does nothing; and
// std::terminate clears the progress line first. Cheap: the stack-trace state
// is made and the debug information read only when a trace is first printed.
void startUp() noexcept;

// Reads the command line and runs terminal mode (no argument) or build-driver
// mode ("--listen=-", possibly repeated); any other argument is fatal.
// Returns the exit status.
int runMain(std::span<const Check> table, int argc, const char* const* argv);

}  // namespace vorn_runner
