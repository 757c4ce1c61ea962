// Matrices, vectors and their bit-for-bit comparisons, shared by the tests of
// the three modules. A comparison passes when every entry has the expected
// bits, or is NaN where the expected entry is NaN (the payload of a NaN is not
// part of any result); on failure it names the first entry that differs.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <ios>

#include "float_bits.hpp"
#include "vorn_kernel.hpp"

namespace vorn_test {

// diag(a, b, c, d), +0.0 elsewhere.
inline vorn_kernel::PGL4 diag(double a, double b, double c, double d) {
    return vorn_kernel::PGL4::init({a, 0.0, 0.0, 0.0, 0.0, b, 0.0, 0.0, 0.0, 0.0, c, 0.0, 0.0, 0.0, 0.0, d});
}

// Every entry v.
inline vorn_kernel::PGL4 filled(double v) {
    vorn_kernel::PGL4 m{};
    m.data.fill(v);
    return m;
}

// m with storage element i replaced by v.
inline vorn_kernel::PGL4 withEntry(vorn_kernel::PGL4 m, std::size_t i, double v) {
    m.data[i] = v;
    return m;
}

inline ::testing::AssertionResult sameEntries(const double* expected, const double* actual, std::size_t n,
                                              const char* what) {
    for (std::size_t i = 0; i < n; ++i)
        if (!sameBits(expected[i], actual[i]))
            return ::testing::AssertionFailure() << what << " " << i << ": expected " << expected[i] << " (0x"
                                                 << std::hex << bits(expected[i]) << "), got " << std::dec
                                                 << actual[i] << " (0x" << std::hex << bits(actual[i]) << ")";
    return ::testing::AssertionSuccess();
}

// The 16 stored entries, in storage order.
inline ::testing::AssertionResult sameMatrix(const std::array<double, 16>& expected,
                                             const std::array<double, 16>& actual) {
    return sameEntries(expected.data(), actual.data(), 16, "element");
}
inline ::testing::AssertionResult sameMatrix(const vorn_kernel::PGL4& expected, const vorn_kernel::PGL4& actual) {
    return sameMatrix(expected.data, actual.data);
}

inline ::testing::AssertionResult sameVec(vorn_kernel::HomVec4 expected, vorn_kernel::HomVec4 actual) {
    const double e[4] = {expected.x, expected.y, expected.z, expected.w};
    const double a[4] = {actual.x, actual.y, actual.z, actual.w};
    return sameEntries(e, a, 4, "component");
}

inline ::testing::AssertionResult sameLanes(vorn_kernel::F32x4 expected, vorn_kernel::F32x4 actual) {
    for (int i = 0; i < 4; ++i)
        if (!sameBits(expected[i], actual[i]))
            return ::testing::AssertionFailure() << "lane " << i << ": expected " << expected[i] << " (0x"
                                                 << std::hex << bits(expected[i]) << "), got " << std::dec
                                                 << actual[i] << " (0x" << std::hex << bits(actual[i]) << ")";
    return ::testing::AssertionSuccess();
}

}  // namespace vorn_test
