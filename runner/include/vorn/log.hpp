// Logging and standard error. An error logged during a check counts against
// the run.
#pragma once

#include <string_view>

namespace vorn_runner {

// Writes "[default] (err): {message}\n" and counts one logged error.
void logError(std::string_view message);
// Writes text to standard error, clearing the progress line first when one is
// drawn. Every message of the runner and the expectations goes through here.
void writeStderr(std::string_view text);

}  // namespace vorn_runner
