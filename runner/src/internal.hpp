// State and services shared by the runner's own units; not part of the public
// interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn/runner.hpp"

namespace vorn_runner::internal {

// --- Error trace of the current check (errors.cpp) -------------------------
void clearTrace() noexcept;
[[nodiscard]] std::span<const SourceLocation> tracePlaces() noexcept;
// Places beyond the capacity that were dropped.
[[nodiscard]] std::size_t traceDropped() noexcept;

// --- Errors logged since the last reset (errors.cpp) -----------------------
[[nodiscard]] std::size_t loggedErrors() noexcept;
void resetLoggedErrors() noexcept;
void countLoggedError() noexcept;

// --- Stack traces (stacktrace.cpp) -----------------------------------------
// Prints each place of an error trace: "file:line:column: in function" and the
// source line, read from the file (skipped quietly when the file is gone).
void printTrace(std::span<const SourceLocation> places);

// Program counters of a stack, captured cheaply now and symbolised later.
struct CapturedStack {
    static constexpr std::size_t kCapacity = 24;
    std::uintptr_t pcs[kCapacity];
    std::size_t len;
};
// Captures the caller's stack, leaving out `skip` innermost frames of the runner.
[[nodiscard]] CapturedStack captureStack(int skip) noexcept;
// Prints a captured stack: one frame a line with file:line and demangled function.
void printCapturedStack(const CapturedStack& stack);
// Prints the current stack (for the fatal path and fatal signals).
void printCurrentStack(int skip);

}  // namespace vorn_runner::internal
