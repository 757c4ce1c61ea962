// Process start-up: stack limit and signal handlers.
#include "vorn/runner.hpp"

namespace vorn_runner {

void startUp() noexcept {}

}  // namespace vorn_runner
