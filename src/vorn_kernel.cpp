#include "vorn_kernel.hpp"

namespace vorn_kernel {

std::span<const vorn_runner::Check> checks() noexcept { return {}; }

}  // namespace vorn_kernel
