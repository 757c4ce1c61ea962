// The fatal-error path.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorn/runner.hpp"

namespace vorn_runner {

[[noreturn]] void fatal(std::string_view message, SourceLocation loc) {
    std::string text = "fatal error: ";
    text += message;
    text += "\n";
    text += loc.file_name();
    text += ":";
    text += std::to_string(loc.line());
    text += ":";
    text += std::to_string(loc.column());
    text += ": in ";
    text += loc.function_name();
    text += "\n";
    writeStderr(text);
    std::abort();
}

}  // namespace vorn_runner
