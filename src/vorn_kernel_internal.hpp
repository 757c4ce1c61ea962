// Helpers shared by the modules' own units and not part of their interfaces.
#pragma once

#include <cstddef>

#include "vorn_kernel.hpp"

namespace vorn_kernel::internal {

// a - b entry by entry, in storage order.
[[nodiscard]] inline PGL4 difference(const PGL4& a, const PGL4& b) noexcept {
    PGL4 r{};
    for (std::size_t i = 0; i < 16; ++i) r.data[i] = a.data[i] - b.data[i];
    return r;
}

// The cosine of the Fubini-Study distance: |a.b| / (|a| * |b|), the product of
// the norms formed first, bounded above by 1 (a NaN quotient counts as 1); 1
// when either norm is below 1e-15.
[[nodiscard]] double fsCosine(HomVec4 a, HomVec4 b) noexcept;

}  // namespace vorn_kernel::internal
