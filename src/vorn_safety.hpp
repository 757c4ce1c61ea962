// Value types that carry a numerical guarantee.
#pragma once

#include <span>

#include "vorn/runner.hpp"
#include "vorn_idempotent.hpp"
#include "vorn_kernel.hpp"

namespace vorn_safety {

// The module's checks in table order.
[[nodiscard]] std::span<const vorn_runner::Check> checks() noexcept;

}  // namespace vorn_safety
