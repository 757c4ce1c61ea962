// State shared by the runner's own units; not part of the public interface.
#pragma once

#include <cstddef>
#include <span>

#include "vorn/runner.hpp"

namespace vorn_runner::internal {

// Error trace of the current check.
void clearTrace() noexcept;
[[nodiscard]] std::span<const SourceLocation> tracePlaces() noexcept;
// Places beyond the capacity that were dropped.
[[nodiscard]] std::size_t traceDropped() noexcept;

// Errors logged since the last reset.
[[nodiscard]] std::size_t loggedErrors() noexcept;
void resetLoggedErrors() noexcept;
void countLoggedError() noexcept;

// Prints each place: "file:line:column: in function" and the source line.
void printTrace(std::span<const SourceLocation> places);

}  // namespace vorn_runner::internal
