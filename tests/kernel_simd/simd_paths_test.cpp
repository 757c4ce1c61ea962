// The vectorised kernel paths against plain entry-by-entry scalar loops,
// written here: the matrix product, the action on a vector, the Newton-Schulz
// inverse and the four-lane functions. The product and the inverse are tested
// in every instruction-set version that the processor has, each called by
// name, as well as through the version chosen when the program is loaded. Entries are drawn from a mix of ordinary
// numbers, ±0.0, small integers, infinities, NaN and subnormals. Every result
// must have the scalar loop's bits, or be NaN where the loop's is NaN (the
// payload of a NaN is not part of any result).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "matrix_bits.hpp"
#include "scalar_loops.hpp"
#include "vorn_kernel.hpp"

namespace {

using vorn_kernel::F32x4;
using vorn_kernel::HomVec4;
using vorn_kernel::PGL4;

using namespace vorn_test;

constexpr int kCases = 100000;

// ---------------------------------------------------------------------------
// The inverse as plain loops, one operation at a time, in the kernel's order
// (the product and the action are in scalar_loops.hpp).

PGL4 inverseRef(const PGL4& self, double delta, std::uint32_t max_iter) {
    const PGL4 I4 = PGL4::identity();
    PGL4 m_reg = self;
    for (std::size_t i = 0; i < 4; ++i) m_reg.data[i * 5] = m_reg.data[i * 5] + delta;
    PGL4 mt{};
    for (std::size_t row = 0; row < 4; ++row)
        for (std::size_t col = 0; col < 4; ++col) mt.data[col * 4 + row] = m_reg.data[row * 4 + col];
    double norm_sq = 0.0;
    for (std::size_t i = 0; i < 16; ++i) {
        const double sq = m_reg.data[i] * m_reg.data[i];
        norm_sq = norm_sq + sq;
    }
    PGL4 x{};
    for (std::size_t i = 0; i < 16; ++i) x.data[i] = mt.data[i] / norm_sq;
    for (std::uint32_t step = 0; step < max_iter; ++step) {
        const PGL4 mx = mulRef(m_reg, x);
        PGL4 t{};
        for (std::size_t i = 0; i < 16; ++i) {
            const double two_i = 2.0 * I4.data[i];
            t.data[i] = two_i - mx.data[i];
        }
        x = mulRef(x, t);
        const PGL4 rc = mulRef(m_reg, x);
        double residual = +0.0;
        for (std::size_t i = 0; i < 16; ++i) {
            const double diff = std::fabs(rc.data[i] - I4.data[i]);
            if (diff > residual) residual = diff;
        }
        if (residual < 1e-12) break;
    }
    return x;
}

float dotRef(const float a[4], const float b[4]) {
    const float p0 = a[0] * b[0];
    const float p1 = a[1] * b[1];
    const float p2 = a[2] * b[2];
    const float p3 = a[3] * b[3];
    return ((p0 + p1) + p2) + p3;
}

void normalizeRef(const float v[4], float out[4]) {
    const float d = dotRef(v, v);
    if (d < 1e-15f) {
        out[0] = 0.0f;
        out[1] = 0.0f;
        out[2] = 0.0f;
        out[3] = 1.0f;
        return;
    }
    const float len = std::sqrt(d);
    for (int i = 0; i < 4; ++i) out[i] = v[i] / len;
}

// ---------------------------------------------------------------------------
// Inputs

// Each case draws a share of special entries, so that some matrices are all
// special and most are ordinary with a few special entries.
struct Source {
    std::mt19937_64 rng{0x5eed'2026};
    double special_share = 0.0;

    void newCase() {
        constexpr double kShares[] = {0.0, 0.05, 0.2, 0.6, 1.0};
        special_share = kShares[rng() % 5];
    }

    double entry() {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        if (unit(rng) >= special_share) {
            // An ordinary number of either sign over a wide range of exponents.
            const double m = unit(rng) * 2.0 - 1.0;
            return std::ldexp(m, static_cast<int>(rng() % 121) - 60);
        }
        switch (rng() % 8) {
            case 0: return +0.0;
            case 1: return -0.0;
            case 2: return static_cast<double>(static_cast<int>(rng() % 7) - 3);  // -3..3
            case 3: return static_cast<double>(static_cast<int>(rng() % 7) - 3);
            case 4: return (rng() & 1) ? std::numeric_limits<double>::infinity()
                                       : -std::numeric_limits<double>::infinity();
            case 5: return std::numeric_limits<double>::quiet_NaN();
            case 6: {  // a subnormal of either sign
                const std::uint64_t mantissa = (rng() & ((std::uint64_t{1} << 52) - 1)) | 1;
                return std::bit_cast<double>(mantissa | ((rng() & 1) << 63));
            }
            default: return (rng() & 1) ? std::numeric_limits<double>::min() : std::numeric_limits<double>::max();
        }
    }

    PGL4 matrix() {
        PGL4 m{};
        for (double& e : m.data) e = entry();
        return m;
    }
    HomVec4 vector() { return HomVec4{entry(), entry(), entry(), entry()}; }
};

// ---------------------------------------------------------------------------

// The sum starts at +0.0: products that are all -0.0 give +0.0, which a sum
// started from the first product would miss.
TEST(SimdPaths, NegativeZeroProductsSumToPositiveZero) {
    PGL4 a{};
    for (double& e : a.data) e = -1.0;
    const PGL4 b = PGL4::identity().scale(0.0);  // +0.0 everywhere
    const PGL4 r = a.mul(b);
    for (double e : r.data) EXPECT_EQ(std::bit_cast<std::uint64_t>(e), 0u);
    const HomVec4 v = a.apply(HomVec4{0.0, 0.0, 0.0, 0.0});
    for (double e : {v.x, v.y, v.z, v.w}) EXPECT_EQ(std::bit_cast<std::uint64_t>(e), 0u);
    EXPECT_TRUE(sameMatrix(mulRef(a, b), r));
}

TEST(SimdPaths, ProductAndActionMatchScalarLoops) {
    Source src;
    int failures = 0;
    for (int n = 0; n < kCases && failures < 5; ++n) {
        src.newCase();
        const PGL4 a = src.matrix();
        const PGL4 b = src.matrix();
        const HomVec4 v = src.vector();
        const auto mul = sameMatrix(mulRef(a, b), a.mul(b));
        const auto apply = sameVec(applyRef(a, v), a.apply(v));
        if (!mul || !apply) failures += 1;
        EXPECT_TRUE(mul) << "case " << n;
        EXPECT_TRUE(apply) << "case " << n;
    }
}

// One random case of the inverse: a matrix of the source's mix with up to four
// steps or, when `well_conditioned`, one near 4 I with 30 steps, so that the
// iteration converges and stops early; no δ in every third case.
struct InverseCase {
    PGL4 m;
    double delta;
    std::uint32_t steps;
};

InverseCase randomInverseCase(Source& src, int n, bool well_conditioned) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    src.newCase();
    InverseCase c{src.matrix(), 0.0, static_cast<std::uint32_t>(src.rng() % 5)};
    if (well_conditioned) {
        for (double& e : c.m.data) e = unit(src.rng);
        for (std::size_t d = 0; d < 4; ++d) c.m.data[d * 5] += 4.0;
        c.steps = 30;
    }
    c.delta = (n % 3 == 0) ? 0.0 : src.entry();
    return c;
}

TEST(SimdPaths, InverseMatchesScalarLoops) {
    Source src;
    int failures = 0;
    for (int n = 0; n < kCases && failures < 5; ++n) {
        const auto [m, delta, steps] = randomInverseCase(src, n, n % 4 == 0);
        const auto r = sameMatrix(inverseRef(m, delta, steps), m.inverse(delta, steps));
        if (!r) failures += 1;
        EXPECT_TRUE(r) << "case " << n << ", " << steps << " steps";
    }
}

// ---------------------------------------------------------------------------
// Each instruction-set version by name.

using vorn_kernel::isa::Version;

class Versions : public ::testing::TestWithParam<Version> {
protected:
    void SetUp() override {
        if (!vorn_kernel::isa::supported(GetParam())) GTEST_SKIP() << "the processor lacks this version";
    }
};

TEST_P(Versions, ProductMatchesScalarLoop) {
    const Version v = GetParam();
    const PGL4 neg = filled(-1.0);
    const PGL4 zero = PGL4::identity().scale(0.0);
    EXPECT_TRUE(sameMatrix(zero, vorn_kernel::isa::mul(v, neg, zero)));  // -0.0 products sum to +0.0
    Source src;
    int failures = 0;
    for (int n = 0; n < kCases && failures < 5; ++n) {
        src.newCase();
        const PGL4 a = src.matrix();
        const PGL4 b = src.matrix();
        const PGL4 got = vorn_kernel::isa::mul(v, a, b);
        const auto ref = sameMatrix(mulRef(a, b), got);
        const auto dispatched = sameMatrix(a.mul(b), got);
        if (!ref || !dispatched) failures += 1;
        EXPECT_TRUE(ref) << "case " << n;
        EXPECT_TRUE(dispatched) << "case " << n;
    }
}

TEST_P(Versions, InverseMatchesScalarLoops) {
    const Version v = GetParam();
    // Fixed cases: early stops, every step run, NaN and overflow.
    const PGL4 fixed[] = {
        PGL4::identity(),
        vorn_kernel::pglScale(2, 3, 4),
        diag(1, 1, 1, 0),
        diag(1, 1, 1, 1e-6),
        filled(0.0),
        withEntry(PGL4::identity(), 9, 1e200),
        withEntry(PGL4::identity(), 6, std::numeric_limits<double>::quiet_NaN()),
        PGL4::fromRowMajor({{{2.7, 0.2, 0.5, -0.2}, {1, 2.3, -0.5, 0.1}, {-0.5, 0.9, 3.5, 0}, {1, -0.8, -0.6, 2.7}}}),
    };
    for (const PGL4& m : fixed)
        for (const double delta : {0.0, 1e-10, 1e-8})
            for (const std::uint32_t steps : {0u, 1u, 7u, 8u, 9u, 15u, 60u}) {
                const PGL4 got = vorn_kernel::isa::inverse(v, m, delta, steps);
                EXPECT_TRUE(sameMatrix(inverseRef(m, delta, steps), got)) << delta << ", " << steps << " steps";
                EXPECT_TRUE(sameMatrix(m.inverse(delta, steps), got)) << delta << ", " << steps << " steps";
            }
    Source src;
    int failures = 0;
    for (int n = 0; n < kCases / 4 && failures < 5; ++n) {
        const auto [m, delta, steps] = randomInverseCase(src, n, n % 2 == 0);
        const PGL4 got = vorn_kernel::isa::inverse(v, m, delta, steps);
        const auto ref = sameMatrix(inverseRef(m, delta, steps), got);
        const auto dispatched = sameMatrix(m.inverse(delta, steps), got);
        if (!ref || !dispatched) failures += 1;
        EXPECT_TRUE(ref) << "case " << n << ", " << steps << " steps";
        EXPECT_TRUE(dispatched) << "case " << n << ", " << steps << " steps";
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, Versions, ::testing::Values(Version::baseline, Version::avx2),
                         [](const ::testing::TestParamInfo<Version>& info) {
                             return info.param == Version::avx2 ? std::string("avx2") : std::string("baseline");
                         });

TEST(VersionsDeathTest, BaselineIsAlwaysThere) {
    EXPECT_TRUE(vorn_kernel::isa::supported(Version::baseline));
    EXPECT_DEATH((void)vorn_kernel::isa::mul(static_cast<Version>(7), PGL4::identity(), PGL4::identity()),
                 "instruction-set version not supported");
}

TEST(SimdPaths, FourLaneFunctionsMatchScalarLoops) {
    Source src;
    int failures = 0;
    for (int n = 0; n < kCases && failures < 5; ++n) {
        src.newCase();
        float a[4];
        float b[4];
        for (int i = 0; i < 4; ++i) {
            a[i] = static_cast<float>(src.entry());
            b[i] = static_cast<float>(src.entry());
        }
        const F32x4 va = vorn_kernel::f32x4(a[0], a[1], a[2], a[3]);
        const F32x4 vb = vorn_kernel::f32x4(b[0], b[1], b[2], b[3]);
        const bool dot = sameBits(dotRef(a, b), vorn_kernel::simdDot4(va, vb));
        float expected[4];
        normalizeRef(a, expected);
        const F32x4 got = vorn_kernel::simdNormalize3(va);
        bool normalize = true;
        for (int i = 0; i < 4; ++i) normalize = normalize && sameBits(expected[i], got[i]);
        if (!dot || !normalize) failures += 1;
        EXPECT_TRUE(dot) << "case " << n;
        EXPECT_TRUE(normalize) << "case " << n;
    }
}

}  // namespace
