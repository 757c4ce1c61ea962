// The kernel's product and action written as plain entry-by-entry loops, one
// operation at a time in the kernel's order: the references against which the
// vectorised versions (and a caller's inlined copy) must give the same bits.
#pragma once

#include <cstddef>

#include "vorn_kernel.hpp"

namespace vorn_test {

// Entry (row, col) is +0.0 plus a(row, k) * b(k, col) for k in order.
inline vorn_kernel::PGL4 mulRef(const vorn_kernel::PGL4& a, const vorn_kernel::PGL4& b) {
    vorn_kernel::PGL4 r{};
    for (std::size_t col = 0; col < 4; ++col)
        for (std::size_t row = 0; row < 4; ++row) {
            double sum = +0.0;
            for (std::size_t k = 0; k < 4; ++k) {
                const double p = a.data[k * 4 + row] * b.data[col * 4 + k];
                sum = sum + p;
            }
            r.data[col * 4 + row] = sum;
        }
    return r;
}

// Row r is +0.0 plus m(r, col) times component col, for col in order.
inline vorn_kernel::HomVec4 applyRef(const vorn_kernel::PGL4& m, vorn_kernel::HomVec4 v) {
    const double comp[4] = {v.x, v.y, v.z, v.w};
    double result[4] = {+0.0, +0.0, +0.0, +0.0};
    for (std::size_t row = 0; row < 4; ++row)
        for (std::size_t col = 0; col < 4; ++col) {
            const double p = m.data[col * 4 + row] * comp[col];
            result[row] = result[row] + p;
        }
    return vorn_kernel::HomVec4{result[0], result[1], result[2], result[3]};
}

}  // namespace vorn_test
