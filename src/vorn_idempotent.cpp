#include "vorn_idempotent.hpp"

namespace vorn_idempotent {

std::span<const vorn_runner::Check> checks() noexcept { return {}; }

}  // namespace vorn_idempotent
