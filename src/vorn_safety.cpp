#include "vorn_safety.hpp"

namespace vorn_safety {

std::span<const vorn_runner::Check> checks() noexcept { return {}; }

}  // namespace vorn_safety
