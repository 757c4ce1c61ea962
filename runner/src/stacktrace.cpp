// Stack traces and the printing of error traces.
#include <string>

#include "internal.hpp"
#include "vorn/runner.hpp"

namespace vorn_runner::internal {

void printTrace(std::span<const SourceLocation> places) {
    for (const SourceLocation& loc : places) {
        std::string line = loc.file_name();
        line += ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column()) + ": in ";
        line += loc.function_name();
        line += "\n";
        writeStderr(line);
    }
}

CapturedStack captureStack(int) noexcept { return CapturedStack{{}, 0}; }
void printCapturedStack(const CapturedStack&) {}
void printCurrentStack(int) {}

}  // namespace vorn_runner::internal
