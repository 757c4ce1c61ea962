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

// Process start-up: raises the soft stack limit toward 16 MiB (never above the
// hard limit, never lowering it), installs handlers for SIGSEGV, SIGBUS, SIGILL
// and SIGFPE on an alternate signal stack (they print what happened and a stack
// trace, then abort; left to AddressSanitizer when built with it) and a SIGPIPE
// handler that does nothing, and makes the stack-trace state, so that the
// fatal-signal handler need not. Cheap: debug information is read only when a
// stack trace is first printed.
void startUp() noexcept;

// Reads the command line and runs terminal mode (no argument) or build-driver
// mode ("--listen=-", possibly repeated); any other argument is fatal.
// Returns the exit status.
int runMain(std::span<const Check> table, int argc, const char* const* argv);

}  // namespace vorn_runner
