// Tests of the projective kernel. Bit patterns are compared wherever the order of
// operations fixes the result; a tolerance is used only where the standard
// library's cos, sin, acos or pow decide the last bits.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string_view>

#include "matrix_bits.hpp"
#include "vorn/allocator.hpp"
#include "vorn_kernel.hpp"

namespace {

using vorn_kernel::AffineCard;
using vorn_kernel::F32x4;
using vorn_kernel::HomVec4;
using vorn_kernel::PGL4;
using vorn_kernel::RowMajor4;

using namespace vorn_test;

// ===========================================================================
// HomVec4

TEST(HomVec4, NormHasNoRescaling) {
    EXPECT_EQ(bits(HomVec4::init(1e200, 0, 0, 0).norm()), bits(kInf));
    EXPECT_EQ(bits(HomVec4::init(1e-200, 0, 0, 0).norm()), bits(0.0));
    EXPECT_EQ(bits(HomVec4::init(3, 0, 0, 4).norm()), bits(5.0));
}

// Vectors whose sum of squares gives other bits in every other order or
// grouping of the four terms; together they tell the stated order from all 14
// others, for the norm and for the dot product (the same products).
TEST(HomVec4, NormAndDotSumInStatedOrder) {
    struct Case {
        HomVec4 v;
        double norm;
        double dot;
    };
    const Case cases[] = {
        {HomVec4::init(2.9, 0.7, 1.1, 0.3), 0x1.98cc997feff4dp+1, 0x1.4666666666667p+3},
        {HomVec4::init(-5.3, 1.3, 3.7, 1.3), 0x1.ae166e328e2ep+2, 0x1.6947ae147ae14p+5},
        {HomVec4::init(-0.2, 0.1, 0.7, 0.3), 0x1.96632cbc9f77ep-1, 0x1.428f5c28f5c28p-1},
        {HomVec4::init(1.3, 2.9, 0.3, 0.1), 0x1.98cc997feff4cp+1, 0x1.4666666666666p+3},
        {HomVec4::init(-1.3, 1.1, 2.9, 0.2), 0x1.af3a9be93ee36p+1, 0x1.6b33333333333p+3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(c.norm), bits(c.v.norm())) << c.v.x;
        EXPECT_EQ(bits(c.dot), bits(c.v.dot(c.v))) << c.v.x;
    }
    // The inputs discriminate: reversed, paired and right-to-left sums differ.
    const auto squares = [](HomVec4 v) { return std::array<double, 4>{v.x * v.x, v.y * v.y, v.z * v.z, v.w * v.w}; };
    const auto [xx, yy, zz, ww] = squares(cases[2].v);
    EXPECT_NE(bits(std::sqrt(((ww + zz) + yy) + xx)), bits(cases[2].norm));
    const auto [x1, y1, z1, w1] = squares(cases[1].v);
    EXPECT_NE(bits(std::sqrt((x1 + y1) + (z1 + w1))), bits(cases[1].norm));
    const auto [x0, y0, z0, w0] = squares(cases[0].v);
    EXPECT_NE(bits(std::sqrt((x0 + w0) + (y0 + z0))), bits(cases[0].norm));
}

TEST(HomVec4, DotStartsFromFirstProduct) {
    // Four products of -0.0: an addition to +0.0 would give +0.0.
    EXPECT_EQ(bits(HomVec4::init(-1, -1, -1, -1).dot(HomVec4::init(0, 0, 0, 0))), bits(-0.0));
    // Left to right: (1e16 + 1) rounds back to 1e16, so the sum is 1, not 2 or 0.
    EXPECT_EQ(HomVec4::init(1e16, 1, -1e16, 1).dot(HomVec4::init(1, 1, 1, 1)), 1.0);
}

TEST(HomVec4, Normalize) {
    struct Case {
        HomVec4 in;
        HomVec4 out;
    };
    const Case cases[] = {
        {HomVec4::init(3, 0, 0, 4), HomVec4::init(0.6, 0, 0, 0.8)},
        {HomVec4::init(0, 0, 0, 0), HomVec4::init(0, 0, 0, 1)},
        {HomVec4::init(-0.0, -0.0, -0.0, -0.0), HomVec4::init(0, 0, 0, 1)},
        {HomVec4::init(1e-16, 0, 0, 0), HomVec4::init(0, 0, 0, 1)},
        {HomVec4::init(1e-200, 0, 0, 0), HomVec4::init(0, 0, 0, 1)},
        // A norm equal to the bound is divided by.
        {HomVec4::init(1e-15, 0, 0, 0), HomVec4::init(1, 0, 0, 0)},
        // A NaN norm fails the comparison and is divided by.
        {HomVec4::init(kNaN, 0, 0, 1), HomVec4::init(kNaN, kNaN, kNaN, kNaN)},
        // Divided by the norm: a multiplication by its reciprocal gives other bits in every component.
        {HomVec4::init(1.1, 1.1, 1.1, 0.1),
         HomVec4::init(0x1.27326f3facb75p-1, 0x1.27326f3facb75p-1, 0x1.27326f3facb75p-1, 0x1.ad60a1d0fb393p-5)},
    };
    for (const Case& c : cases) EXPECT_TRUE(sameVec(c.out, c.in.normalize())) << c.in.x;
    const double n = HomVec4::init(1.1, 1.1, 1.1, 0.1).norm();
    EXPECT_NE(bits(1.1 * (1.0 / n)), bits(0x1.27326f3facb75p-1));
    EXPECT_NE(bits(0.1 * (1.0 / n)), bits(0x1.ad60a1d0fb393p-5));
    EXPECT_EQ(bits(HomVec4::init(3, 0, 0, 4).normalize().norm()), bits(1.0));
}

TEST(HomVec4, Cartesian3) {
    struct Case {
        HomVec4 in;
        std::array<double, 3> out;
    };
    // Point at infinity with w = 5e-7: divided by the four-component norm.
    const double n5 = std::sqrt(((1.0 * 1.0 + 0.0) + 0.0) + 5e-7 * 5e-7);
    const Case cases[] = {
        {HomVec4::init(2, 4, 6, 2), {1, 2, 3}},
        {HomVec4::init(3, 4, 0, 0), {0.6, 0.8, 0}},
        {HomVec4::init(3, 0, 0, -0.0), {1, 0, 0}},
        // |w| equal to the bound is divided by.
        {HomVec4::init(1, 0, 0, 1e-6), {1e6, 0, 0}},
        {HomVec4::init(1, 0, 0, -1e-6), {-1e6, -0.0, -0.0}},
        {HomVec4::init(1, 0, 0, 5e-7), {1.0 / n5, 0, 0}},
        {HomVec4::init(0, 0, 0, 0), {0, 0, 0}},
        {HomVec4::init(1e-16, 0, 0, 0), {0, 0, 0}},
        {HomVec4::init(1, 2, 3, kNaN), {kNaN, kNaN, kNaN}},
        // A norm equal to the bound is divided by.
        {HomVec4::init(1e-15, 0, 0, 0), {1, 0, 0}},
        {HomVec4::init(0, 0, 0, 0.5e-6), {0, 0, 0}},
        // Divisions, not multiplications by a reciprocal: those give other bits here.
        {HomVec4::init(0.1, 0.1, 0.2, 3.7), {0x1.bacf914c1badp-6, 0x1.bacf914c1badp-6, 0x1.bacf914c1badp-5}},
        {HomVec4::init(11, 11, 1.3, 0), {0x1.68c7f6eb95d03p-1, 0x1.68c7f6eb95d03p-1, 0x1.551a25f602016p-4}},
    };
    for (const Case& c : cases) {
        const std::array<double, 3> got = c.in.cartesian3();
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(sameBits(c.out[i], got[i])) << "w=" << c.in.w << " i=" << i << " got " << got[i];
    }
    EXPECT_LT(HomVec4::init(1, 0, 0, 5e-7).cartesian3()[0], 1.0);
    EXPECT_NE(bits(0.1 * (1.0 / 3.7)), bits(0x1.bacf914c1badp-6));
    EXPECT_NE(bits(0.2 * (1.0 / 3.7)), bits(0x1.bacf914c1badp-5));
    const double n = HomVec4::init(11, 11, 1.3, 0).norm();
    EXPECT_NE(bits(11 * (1.0 / n)), bits(0x1.68c7f6eb95d03p-1));
    EXPECT_NE(bits(1.3 * (1.0 / n)), bits(0x1.551a25f602016p-4));
}

TEST(HomVec4, IsSamePointAndAntipodal) {
    struct Case {
        HomVec4 a;
        HomVec4 b;
        double tol;
        bool same;
    };
    const Case cases[] = {
        {HomVec4::init(1, 0, 0, 0), HomVec4::init(-1, 0, 0, 0), 1e-8, true},
        {HomVec4::init(1, 2, 3, 4), HomVec4::init(2, 4, 6, 8), 1e-8, true},
        {HomVec4::init(1, 2, 3, 4), HomVec4::init(1, 2, 3, 4), 1e-8, true},
        {HomVec4::init(1, 2, 3, 4), HomVec4::init(1, 2, 3, 5), 1e-8, false},
        // A cosine of exactly 1 is not above 1 - 0.
        {HomVec4::init(1, 0, 0, 0), HomVec4::init(1, 0, 0, 0), 0.0, false},
        {HomVec4::init(0, 0, 0, 0), HomVec4::init(0, 0, 0, 0), 1e-8, false},
        {HomVec4::init(1, 0, 0, 0), HomVec4::init(0, 0, 0, 0), 1e-8, false},
        // The tolerance bounds the cosine, not the angle.
        {HomVec4::init(1, 0, 0, 0), HomVec4::init(1, 1.4e-4, 0, 0), 1e-8, true},
        {HomVec4::init(1, 0, 0, 0), HomVec4::init(1, 1.42e-4, 0, 0), 1e-8, false},
        // A norm equal to the tolerance goes on.
        {HomVec4::init(1e-8, 0, 0, 0), HomVec4::init(1, 0, 0, 0), 1e-8, true},
        {HomVec4::init(1, 0, 0, 0), HomVec4::init(1e-8, 0, 0, 0), 1e-8, true},
        {HomVec4::init(0.99e-8, 0, 0, 0), HomVec4::init(1, 0, 0, 0), 1e-8, false},
        {HomVec4::init(1, 0, 0, 0), HomVec4::init(1, 0, 0, 0), kNaN, false},
        {HomVec4::init(kNaN, 0, 0, 0), HomVec4::init(1, 0, 0, 0), 1e-8, false},
        // The cosine of (1, 1, 0, 0) with itself is 1 - 2^-52, and 1 - tol rounds to
        // that same double: not above it, so false, although 1 - d = 2^-52 is below
        // tol. A quotient formed as (|dot| / n1) / n2 would be 1 - 2^-53, above.
        {HomVec4::init(1, 1, 0, 0), HomVec4::init(1, 1, 0, 0), 0x1p-52 + 0x1p-60, false},
        {HomVec4::init(1, 1, 0, 0), HomVec4::init(1, 1, 0, 0), 0x1.8p-52, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.same, c.a.isSamePoint(c.b, c.tol)) << c.b.x << "," << c.b.y << " tol " << c.tol;
        // Negation changes neither norm nor |dot|: the same answer for every pair.
        EXPECT_EQ(c.same, c.a.isAntipodalTo(c.b, c.tol)) << c.b.x << "," << c.b.y << " tol " << c.tol;
    }
}

TEST(HomVec4, PickBestCard) {
    struct Case {
        HomVec4 v;
        AffineCard card;
    };
    const Case cases[] = {
        {HomVec4::init(1, 2, 3, 4), AffineCard::UW},  {HomVec4::init(5, 1, 1, 1), AffineCard::UX},
        {HomVec4::init(1, 6, 1, 1), AffineCard::UY},  {HomVec4::init(1, 1, 7, 1), AffineCard::UZ},
        {HomVec4::init(1, 1, 1, 1), AffineCard::UW},  {HomVec4::init(2, 2, 1, 1), AffineCard::UX},
        {HomVec4::init(1, 3, 3, 1), AffineCard::UY},  {HomVec4::init(-5, 1, 1, 1), AffineCard::UX},
        {HomVec4::init(1, 1, -7, 1), AffineCard::UZ}, {HomVec4::init(1, 1, 1, -9), AffineCard::UW},
        {HomVec4::init(0, 0, 0, 0), AffineCard::UW},  {HomVec4::init(1, kNaN, 0, 2), AffineCard::UZ},
        {HomVec4::init(3, 1, 1, kNaN), AffineCard::UX}, {HomVec4::init(kNaN, 2, 1, 9), AffineCard::UY},
        {HomVec4::init(kNaN, 2, 1, 1), AffineCard::UY}, {HomVec4::init(1, 1, kNaN, 1), AffineCard::UZ},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.card, c.v.pickBestCard()) << c.v.x << "," << c.v.y << "," << c.v.z << "," << c.v.w;
    static_assert(sizeof(AffineCard) == 1);
}

// ===========================================================================
// PGL4: elementary operations

TEST(PGL4, IdentityHoldsPositiveZeros) {
    const PGL4 I = PGL4::identity();
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(bits(I.get(r, c)), bits(r == c ? 1.0 : 0.0));
}

TEST(PGL4, InitIsStorageOrderAndFromRowMajorTransposes) {
    const PGL4 a = PGL4::init({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_EQ(a.get(1, 0), 1.0);
    EXPECT_EQ(a.get(0, 1), 4.0);
    const PGL4 b = PGL4::fromRowMajor({{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}}});
    EXPECT_EQ(b.get(0, 1), 1.0);
    EXPECT_EQ(b.get(1, 0), 4.0);
    EXPECT_EQ(b.data[1], 4.0);
    EXPECT_EQ(b.get(2, 3), 11.0);
}

TEST(PGL4, FromRowMajorGetAndTransposeCopyBits) {
    const RowMajor4 m = {{{-0.0, 1, kNaN, 3}, {4, -kInf, 6, 7}, {8, 9, 1e-310, 11}, {12, -13, 14, 0.1}}};
    const PGL4 a = PGL4::fromRowMajor(m);
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) {
            EXPECT_EQ(bits(m[r][c]), bits(a.get(r, c)));
            EXPECT_EQ(bits(m[r][c]), bits(a.transpose().get(c, r)));
        }
    const PGL4 tt = a.transpose().transpose();
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(bits(a.data[i]), bits(tt.data[i]));
}

TEST(PGL4, SetWritesOneEntry) {
    PGL4 a = PGL4::identity();
    a.set(2, 1, -7.5);
    EXPECT_EQ(a.data[1 * 4 + 2], -7.5);
    a.set(2, 1, 0.0);
    EXPECT_TRUE(sameMatrix(PGL4::identity(), a));
}

TEST(PGL4DeathTest, IndexOutOfRangeIsFatal) {
    const PGL4 a = PGL4::identity();
    EXPECT_DEATH((void)a.get(4, 0), "matrix index out of bounds");
    EXPECT_DEATH((void)a.get(0, 4), "matrix index out of bounds");
    PGL4 b = PGL4::identity();
    EXPECT_DEATH(b.set(0, 17, 1.0), "matrix index out of bounds");
}

TEST(PGL4, ApplySumsRowsFromPositiveZeroInColumnOrder) {
    // Row r of M is (1e16, 1, -1e16, 1) shifted by r: left to right from +0.0 gives 1.
    const PGL4 m = PGL4::fromRowMajor({{{1e16, 1, -1e16, 1}, {1, 1e16, 1, -1e16}, {2, 0, 0, 0}, {0, 0, 0, 3}}});
    // Row 1 is (1, 1e16, 1, -1e16): ((1 + 1e16) + 1) - 1e16 = 0.
    EXPECT_TRUE(sameVec(HomVec4::init(1, 0, 2, 3), m.apply(HomVec4::init(1, 1, 1, 1))));
    EXPECT_TRUE(
        sameVec(HomVec4::init(0.0, 1, 1, 1), PGL4::identity().apply(HomVec4::init(-0.0, 1, 1, 1))));
    // Zero entries are not skipped: 0 * inf is NaN.
    EXPECT_TRUE(
        sameVec(HomVec4::init(kInf, kNaN, kNaN, kNaN), PGL4::identity().apply(HomVec4::init(kInf, 1, 1, 1))));
    EXPECT_TRUE(sameVec(HomVec4::init(11, 22, 33, 1),
                        vorn_kernel::pglTranslate(10, 20, 30).apply(HomVec4::init(1, 2, 3, 1))));
    EXPECT_TRUE(sameVec(HomVec4::init(1, 2, 3, 0),
                        vorn_kernel::pglTranslate(10, 20, 30).apply(HomVec4::init(1, 2, 3, 0))));
}

TEST(PGL4, MulOrderAndSides) {
    const PGL4 a = PGL4::fromRowMajor({{{1e16, 1, -1e16, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});
    const PGL4 ones = filled(1.0);
    // Entry (0, c): ((((+0 + 1e16) + 1) - 1e16) + 1) = 1 for every column.
    const PGL4 p = a.mul(ones);
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(p.get(0, c), 1.0);
    // a stands on the left.
    const PGL4 s = vorn_kernel::pglScale(2, 1, 1);
    const PGL4 t = vorn_kernel::pglTranslate(3, 0, 0);
    EXPECT_EQ(s.mul(t).get(0, 3), 6.0);
    EXPECT_EQ(t.mul(s).get(0, 3), 3.0);
    // A non-symmetric product, entry by entry.
    const PGL4 x = PGL4::fromRowMajor({{{1, 2, 0, 0}, {0, 1, 3, 0}, {0, 0, 1, 4}, {5, 0, 0, 1}}});
    const PGL4 y = PGL4::fromRowMajor({{{1, 0, 0, 6}, {7, 1, 0, 0}, {0, 8, 1, 0}, {0, 0, 9, 1}}});
    const PGL4 xy = PGL4::fromRowMajor({{{15, 2, 0, 6}, {7, 25, 3, 0}, {0, 8, 37, 4}, {5, 0, 9, 31}}});
    EXPECT_TRUE(sameMatrix(xy, x.mul(y)));
}

TEST(PGL4, MulByIdentityGivesPositiveZerosAndSpreadsInfinities) {
    const PGL4 b = PGL4::fromRowMajor({{{-0.0, 2, 3, 4}, {5, -0.0, 7, 8}, {9, 10, -1, 12}, {13, 14, 15, 0.5}}});
    PGL4 b_plus = b;
    for (double& e : b_plus.data)
        if (e == 0.0) e = 0.0;
    EXPECT_TRUE(sameMatrix(b_plus, PGL4::identity().mul(b)));
    EXPECT_TRUE(sameMatrix(b_plus, b.mul(PGL4::identity())));

    PGL4 inf_b = PGL4::identity();
    inf_b.set(1, 2, kInf);
    const PGL4 p = PGL4::identity().mul(inf_b);
    for (std::size_t r = 0; r < 4; ++r) {
        if (r == 1) {
            EXPECT_EQ(p.get(r, 2), kInf);
        } else {
            EXPECT_TRUE(std::isnan(p.get(r, 2))) << r;
        }
    }
    EXPECT_EQ(bits(p.get(0, 0)), bits(1.0));
}

TEST(PGL4, ScaleAndAdd) {
    EXPECT_TRUE(sameMatrix(filled(0.0), PGL4::identity().scale(0.0)));
    EXPECT_TRUE(sameMatrix(diag(2, 2, 2, 2), PGL4::identity().scale(2.0)));
    const PGL4 m = PGL4::init({-3, kInf, kNaN, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const PGL4 z = m.scale(0.0);
    EXPECT_EQ(bits(z.data[0]), bits(-0.0));
    EXPECT_TRUE(std::isnan(z.data[1]));
    EXPECT_TRUE(std::isnan(z.data[2]));
    EXPECT_EQ(bits(z.data[3]), bits(0.0));
    const PGL4 a = PGL4::init({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const PGL4 b = PGL4::init({-1, 0.5, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -16});
    EXPECT_TRUE(sameMatrix(PGL4::init({0, 2.5, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 0}), a.add(b)));
}

TEST(PGL4, TransformationConstructors) {
    EXPECT_TRUE(sameMatrix(PGL4::identity(), vorn_kernel::pglTranslate(0, 0, 0)));
    EXPECT_TRUE(sameMatrix(PGL4::identity(), vorn_kernel::pglScale(1, 1, 1)));
    EXPECT_TRUE(sameMatrix(PGL4::fromRowMajor({{{1, 0, 0, 10}, {0, 1, 0, 20}, {0, 0, 1, 30}, {0, 0, 0, 1}}}),
                           vorn_kernel::pglTranslate(10, 20, 30)));
    EXPECT_TRUE(sameMatrix(diag(2, 3, 4, 1), vorn_kernel::pglScale(2, 3, 4)));

    // Rotation of 0: numerically the identity, but with a negated +0.0 at (0, 1).
    const PGL4 r0 = vorn_kernel::pglRotateZ(0.0);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(PGL4::identity().data[i], r0.data[i]);
    EXPECT_EQ(bits(r0.data[4]), bits(-0.0));

    // +x goes to +y (cos and sin are the library's: tolerance).
    const HomVec4 q = vorn_kernel::pglRotateZ(1.5707963267948966).apply(HomVec4::init(1, 0, 0, 1));
    EXPECT_NEAR(q.x, 0.0, 1e-15);
    EXPECT_NEAR(q.y, 1.0, 1e-15);
    EXPECT_EQ(bits(q.z), bits(0.0));
    EXPECT_EQ(bits(q.w), bits(1.0));
    const PGL4 r = vorn_kernel::pglRotateZ(0.5);
    EXPECT_EQ(bits(r.get(0, 1)), bits(-r.get(1, 0)));
    EXPECT_EQ(bits(r.get(0, 0)), bits(r.get(1, 1)));
    EXPECT_NEAR(r.get(1, 0), std::sin(0.5), 1e-16);

    for (double angle : {kNaN, kInf}) {
        const PGL4 n = vorn_kernel::pglRotateZ(angle);
        for (std::size_t row = 0; row < 4; ++row)
            for (std::size_t col = 0; col < 4; ++col) {
                if (row < 2 && col < 2) {
                    EXPECT_TRUE(std::isnan(n.get(row, col)));
                } else {
                    EXPECT_EQ(bits(PGL4::identity().get(row, col)), bits(n.get(row, col)));
                }
            }
    }
}

// ===========================================================================
// Determinant and normalisation

TEST(PGL4, DeterminantExactValues) {
    struct Case {
        PGL4 m;
        double det;
    };
    const PGL4 general = PGL4::fromRowMajor({{{2, 0, 1, 3}, {1, 1, 0, 2}, {0, 3, 1, 1}, {4, 1, 2, 0}}});
    const Case cases[] = {
        {PGL4::identity(), 1.0},
        {vorn_kernel::pglScale(2, 3, 4), 24.0},
        {diag(2, 3, 4, 5), 120.0},
        {filled(0.0), 0.0},
        {diag(-2, 2, 2, 1), -8.0},
        {general, -32.0},
        {general.transpose(), -32.0},
        {vorn_kernel::pglTranslate(5, -6, 7), 1.0},
    };
    for (const Case& c : cases) EXPECT_EQ(bits(c.det), bits(c.m.det())) << c.det;
    static_assert(PGL4::identity().det() == 1.0);
    static_assert(PGL4::fromRowMajor({{{2, 0, 1, 3}, {1, 1, 0, 2}, {0, 3, 1, 1}, {4, 1, 2, 0}}}).det() == -32.0);
}

// Entries of one decimal place, whose products round: the minor's (t0 - t1) + t2
// and the row expansion's strict left-to-right order give these bits, and each
// other grouping (t0 - (t1 - t2), (t0 + t2) - t1, the minor's bracket expanded,
// the expansion in pairs or from the right) gives other bits for at least one.
TEST(PGL4, DeterminantRoundsInStatedOrder) {
    struct Case {
        RowMajor4 rows;
        double det;
    };
    const Case cases[] = {
        {{{{-0.4, 0.8, 1.1, -2}, {0.8, 0.4, -2, -0.5}, {0.5, 0.5, 0.4, -0.3}, {1.6, -1.5, 1.4, 0.1}}},
         0x1.f8c985f06f694p+2},
        {{{{1.1, -0.2, -1.9, 0.1}, {1.2, -0.1, 0.3, 0}, {-1.7, 1.4, 1.4, 0.2}, {0.3, -1.5, 1.4, 1.2}}},
         -0x1.3ef837b4a2338p+2},
        {{{{-0.2, -2, -2, -0.3}, {0.3, -1.6, 1.4, 1.9}, {0.7, -0.4, -1.6, -1.2}, {-1.2, -1, 1.7, 2}}},
         0x1.56872b020c49dp+0},
    };
    for (const Case& c : cases) EXPECT_EQ(bits(c.det), bits(PGL4::fromRowMajor(c.rows).det())) << c.det;
    static_assert(std::bit_cast<std::uint64_t>(
                      PGL4::fromRowMajor({{{-0.4, 0.8, 1.1, -2}, {0.8, 0.4, -2, -0.5}, {0.5, 0.5, 0.4, -0.3},
                                           {1.6, -1.5, 1.4, 0.1}}})
                          .det()) == std::bit_cast<std::uint64_t>(0x1.f8c985f06f694p+2));
}

TEST(PGL4, DeterminantSpreadsNaNFromEveryEntry) {
    for (std::size_t i = 0; i < 16; ++i) {
        PGL4 m = diag(2, 3, 4, 5);
        m.data[i] = kNaN;
        EXPECT_TRUE(std::isnan(m.det())) << i;
    }
    PGL4 m = diag(2, 3, 4, 5);
    m.set(0, 1, kInf);  // 0 * inf in the expansion
    EXPECT_TRUE(std::isnan(m.det()));
}

TEST(PGL4, NormalizeDetScalesKeepingSign) {
    struct Case {
        PGL4 m;
        double det_sign;
    };
    const Case cases[] = {
        {vorn_kernel::pglScale(2, 3, 4), 1.0},
        {diag(-2, 2, 2, 1), -1.0},
        {PGL4::fromRowMajor({{{2, 0, 1, 3}, {1, 1, 0, 2}, {0, 3, 1, 1}, {4, 1, 2, 0}}}), -1.0},
    };
    for (const Case& c : cases) {
        const double factor = std::pow(std::fabs(c.m.det()), -0.25);  // the library's pow
        const PGL4 n = c.m.normalizeDet();
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(bits(factor * c.m.data[i]), bits(n.data[i])) << i;
        EXPECT_NEAR(n.det(), c.det_sign, 1e-14);
    }
}

TEST(PGL4, NormalizeDetUnchangedCases) {
    const PGL4 unchanged[] = {
        filled(0.0),
        filled(-0.0),
        diag(1e-5, 1e-5, 1e-5, 1e-5),                         // det 1e-20
        diag(std::nextafter(1e-15, 0.0), 1, 1, 1),            // just below the bound
        diag(-std::nextafter(1e-15, 0.0), 1, 1, 1),
        PGL4::identity(),                                     // factor exactly 1
        vorn_kernel::pglTranslate(1, 2, 3),
    };
    for (const PGL4& m : unchanged) EXPECT_TRUE(sameMatrix(m, m.normalizeDet()));
    // A determinant equal to the bound is scaled.
    const PGL4 at_bound = diag(1e-15, 1, 1, 1);
    ASSERT_EQ(at_bound.det(), 1e-15);
    EXPECT_EQ(bits(std::pow(1e-15, -0.25) * 1e-15), bits(at_bound.normalizeDet().data[0]));
    // NaN everywhere from a NaN determinant.
    PGL4 nan_m = diag(2, 3, 4, 5);
    nan_m.set(3, 0, kNaN);
    for (double e : nan_m.normalizeDet().data) EXPECT_TRUE(std::isnan(e));
}

TEST(PGL4, FromHomogeneousIsRowMajorTransposition) {
    constexpr RowMajor4 lit = {{{2, 1, 0, 0}, {0, 3, 0, 7}, {0, 0, -4, 0}, {0.5, 0, 0, 5}}};
    EXPECT_TRUE(sameMatrix(PGL4::fromRowMajor(lit), vorn_kernel::pglFromHomogeneous(lit)));
    constexpr RowMajor4 d = {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};
    EXPECT_EQ(vorn_kernel::pglFromHomogeneous(d).det(), 120.0);
}

// ===========================================================================
// Regularised inverse

// Largest |entry of m_reg * x - I|, NaN differences skipped, from +0.0.
double residual(const PGL4& m_reg, const PGL4& x) {
    const PGL4 p = m_reg.mul(x);
    double r = 0.0;
    for (std::size_t i = 0; i < 16; ++i) {
        const double d = std::fabs(p.data[i] - PGL4::identity().data[i]);
        if (d > r) r = d;
    }
    return r;
}

TEST(Inverse, ZeroStepsReturnsScaledTranspose) {
    EXPECT_TRUE(sameMatrix(diag(2.0 / 30.0, 3.0 / 30.0, 4.0 / 30.0, 1.0 / 30.0),
                           vorn_kernel::pglScale(2, 3, 4).inverse(0.0, 0)));
    // The start is the transpose divided by the squared Frobenius norm of the regularised matrix.
    const PGL4 m = PGL4::fromRowMajor({{{1, 2, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});
    const double ns = ((((((1.5 * 1.5) + 4.0) + 1.5 * 1.5) + 1.5 * 1.5) + 1.5 * 1.5));  // 13
    PGL4 expected = PGL4::fromRowMajor({{{1.5, 0, 0, 0}, {2, 1.5, 0, 0}, {0, 0, 1.5, 0}, {0, 0, 0, 1.5}}});
    for (double& e : expected.data) e = e / ns;
    EXPECT_TRUE(sameMatrix(expected, m.inverse(0.5, 0)));

    // Entries whose squares sum to other bits in the transpose's storage order,
    // and whose quotients differ from products with the reciprocal.
    const PGL4 g = PGL4::fromRowMajor({{{1.3, 0.2, -0.7, 0.1}, {0.3, 0.9, 0.4, -0.2}, {-0.5, 0.6, 1.1, 0.3},
                                        {0.2, -0.1, 0.8, 0.7}}});
    const double delta = 1e-3;
    PGL4 g_reg = g;
    for (std::size_t i = 0; i < 4; ++i) g_reg.set(i, i, g.get(i, i) + delta);
    double in_storage_order = 0.0;
    double in_transposed_order = 0.0;
    for (std::size_t i = 0; i < 16; ++i) {
        in_storage_order = in_storage_order + g_reg.data[i] * g_reg.data[i];
        const double t = g_reg.transpose().data[i];
        in_transposed_order = in_transposed_order + t * t;
    }
    ASSERT_NE(bits(in_storage_order), bits(in_transposed_order));
    PGL4 start = g_reg.transpose();
    PGL4 by_reciprocal = start;
    for (double& e : start.data) e = e / in_storage_order;
    for (double& e : by_reciprocal.data) e = e * (1.0 / in_storage_order);
    ASSERT_FALSE(sameMatrix(start, by_reciprocal));
    EXPECT_TRUE(sameMatrix(start, g.inverse(delta, 0)));
}

// The stop test is residual < 1e-12, measured on the regularised matrix after
// every step. Each row stops after its `stops_after`th step: the residual after
// the step before is not below the bound, the residual after this step is, the
// step changed the iterate, and larger step limits return that iterate. Two
// general matrices land just above and just below the bound after eight steps.
TEST(Inverse, StopsAfterTheFirstStepBelowTheBound) {
    struct Case {
        const char* name;
        PGL4 m;
        double delta;
        std::uint32_t stops_after;
        double before_above, before_below;  // bounds of the residual after the step before
        double last_above;                  // lower bound of the residual after the last step
        std::array<std::uint32_t, 2> larger_limits;
    };
    const PGL4 above = PGL4::fromRowMajor(
        {{{2.7, 0.2, 0.5, -0.2}, {1, 2.3, -0.5, 0.1}, {-0.5, 0.9, 3.5, 0}, {1, -0.8, -0.6, 2.7}}});
    const PGL4 below = PGL4::fromRowMajor({{{2.8, -0.8, -0.7, 0.4}, {0.8, 4, -1, 0}, {0.2, -0.3, 3.4, 0.3},
                                            {0.3, 0.7, 0.9, 3}}});
    const Case cases[] = {
        {"just above the bound after eight steps", above, 0.0, 9, 1e-12, 2e-12, 0.0, {10, 40}},
        {"just below the bound after eight steps", below, 0.0, 8, 1e-12, kInf, 5e-13, {9, 40}},
        {"identity", PGL4::identity(), 0.0, 7, 0.0, kInf, 0.0, {8, 1000}},
        {"scale 2, 3, 4 with delta 1e-10", vorn_kernel::pglScale(2, 3, 4), 1e-10, 10, 1e-8, 1e-7, 0.0, {11, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PGL4 m_reg = c.m;
        for (std::size_t i = 0; i < 4; ++i) m_reg.set(i, i, c.m.get(i, i) + c.delta);
        const PGL4 before = c.m.inverse(c.delta, c.stops_after - 1);
        const PGL4 last = c.m.inverse(c.delta, c.stops_after);
        const double r_before = residual(m_reg, before);
        EXPECT_GE(r_before, 1e-12);
        EXPECT_GT(r_before, c.before_above);
        EXPECT_LT(r_before, c.before_below);
        const double r_last = residual(m_reg, last);
        EXPECT_LT(r_last, 1e-12);
        EXPECT_GT(r_last, c.last_above);
        EXPECT_FALSE(sameMatrix(before, last));
        for (std::uint32_t limit : c.larger_limits)
            EXPECT_TRUE(sameMatrix(last, c.m.inverse(c.delta, limit))) << "limit " << limit;
    }

    // From I/4 the residual squares at each step, and the seventh iterate is one
    // rounding below 1 on the diagonal (an eighth step would round it to 1).
    const PGL4 I = PGL4::identity();
    EXPECT_EQ(residual(I, I.inverse(0.0, 1)), 9.0 / 16.0);
    EXPECT_EQ(residual(I, I.inverse(0.0, 2)), 81.0 / 256.0);
    const double below_one = std::nextafter(1.0, 0.0);
    EXPECT_TRUE(sameMatrix(diag(below_one, below_one, below_one, below_one), I.inverse(0.0, 7)));
    // The scale's tenth iterate is the reciprocals of the regularised diagonal to
    // within 2e-15, and +0.0 off the diagonal.
    const PGL4 ten = vorn_kernel::pglScale(2, 3, 4).inverse(1e-10, 10);
    const double expected[4] = {1 / (2 + 1e-10), 1 / (3 + 1e-10), 1 / (4 + 1e-10), 1 / (1 + 1e-10)};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(expected[i], ten.get(i, i), 2e-15);
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            if (r != c) {
                EXPECT_EQ(bits(ten.get(r, c)), bits(0.0));
            }
}

TEST(Inverse, DegenerateInputsGiveNaNAndStop) {
    PGL4 with_nan = vorn_kernel::pglScale(2, 3, 4);
    with_nan.set(2, 1, kNaN);
    PGL4 with_inf = vorn_kernel::pglScale(2, 3, 4);
    with_inf.set(0, 3, -kInf);
    struct Case {
        PGL4 m;
        double delta;
    };
    const Case cases[] = {
        {filled(0.0), 0.0}, {with_nan, 0.0}, {with_inf, 0.0}, {PGL4::identity(), kNaN}, {PGL4::identity(), kInf},
    };
    for (const Case& c : cases) {
        // All NaN after one step; every residual difference is NaN, so the residual
        // is 0 and the iteration stops: the largest step limit returns at once.
        for (std::uint32_t steps : {1u, 0xFFFFFFFFu})
            for (double e : c.m.inverse(c.delta, steps).data) EXPECT_TRUE(std::isnan(e)) << steps;
    }
    // The start of a zero matrix is 0/0.
    for (double e : filled(0.0).inverse(0.0, 0).data) EXPECT_TRUE(std::isnan(e));
}

TEST(Inverse, OverflowingNormGivesZeroMatrix) {
    PGL4 m = PGL4::identity();
    m.set(1, 2, 1e200);
    for (std::uint32_t steps : {0u, 1u, 5u}) EXPECT_TRUE(sameMatrix(filled(0.0), m.inverse(0.0, steps))) << steps;
}

TEST(Inverse, SingularRunsEveryStepTowardPseudoInverse) {
    const PGL4 m = diag(1, 1, 1, 0);
    const PGL4 a = m.inverse(0.0, 60);
    EXPECT_TRUE(sameMatrix(diag(1, 1, 1, 0), a));
    EXPECT_GE(residual(m, a), 1.0);
    // Not yet converged at 3 steps, so every step changes the iterate.
    EXPECT_FALSE(sameMatrix(m.inverse(0.0, 3), m.inverse(0.0, 4)));
}

// ===========================================================================
// Operators

TEST(Operators, Resonance) {
    const PGL4 a = PGL4::init({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const PGL4 j = vorn_kernel::computeResonance(a);
    EXPECT_TRUE(sameMatrix(PGL4::init({0, -3, -6, -9, 3, 0, -3, -6, 6, 3, 0, -3, 9, 6, 3, 0}), j));
    const PGL4 jt = j.transpose();
    // Exactly antisymmetric; the zero diagonal is +0.0 on both sides.
    for (std::size_t i = 0; i < 16; ++i) {
        if (j.data[i] == 0.0) {
            EXPECT_EQ(bits(0.0), bits(jt.data[i])) << i;
        } else {
            EXPECT_EQ(bits(-j.data[i]), bits(jt.data[i])) << i;
        }
    }
}

TEST(Operators, ProjectorAddsDeltaTwice) {
    const PGL4 jc = PGL4::init({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0});
    const double delta = 1e-8;
    const PGL4 pi = vorn_kernel::computeProjector(jc, delta);
    // Reference: the inner inverse of (J J^T + delta I) with delta again, 7 steps.
    const double d = (1.0 + delta) + delta;
    EXPECT_TRUE(sameMatrix(diag(d, d, d, d).inverse(0.0, 7), diag(1.0 + delta, 1.0 + delta, 1.0 + delta, 1.0 + delta)
                                                               .inverse(delta, 7)));
    const PGL4 inner = diag(1.0 + delta, 1.0 + delta, 1.0 + delta, 1.0 + delta).inverse(delta, 7);
    EXPECT_TRUE(sameMatrix(inner, diag(1.0 + delta, 1.0 + delta, 1.0 + delta, 1.0 + delta).inverse(delta, 8)));
    const PGL4 part = jc.transpose().mul(inner).mul(jc);
    PGL4 expected{};
    for (std::size_t i = 0; i < 16; ++i) expected.data[i] = PGL4::identity().data[i] - part.data[i];
    EXPECT_TRUE(sameMatrix(expected, pi));
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) {
            if (r == c)
                EXPECT_NEAR(2 * delta / (1 + 2 * delta), pi.get(r, c), 1e-15);  // not delta/(1+delta)
            else
                EXPECT_EQ(bits(0.0), bits(pi.get(r, c)));
        }
}

// Reference for computeProjector with the inner inverse's step limit and the
// grouping of the triple product as parameters.
PGL4 projectorWith(const PGL4& jc, double delta, std::uint32_t steps, bool left_pair_first = true) {
    const PGL4 jct = jc.transpose();
    PGL4 jjt = jc.mul(jct);
    for (std::size_t i = 0; i < 4; ++i) jjt.set(i, i, jjt.get(i, i) + delta);
    const PGL4 inner = jjt.inverse(delta, steps);
    const PGL4 part = left_pair_first ? jct.mul(inner).mul(jc) : jct.mul(inner.mul(jc));
    PGL4 r{};
    for (std::size_t i = 0; i < 16; ++i) r.data[i] = PGL4::identity().data[i] - part.data[i];
    return r;
}

TEST(Operators, ProjectorInnerInverseRunsEightSteps) {
    // J J^T = diag(1, 1, 1, 1e-6): its last diagonal entry converges slowly, so
    // every step limit gives its own entry (3, 3).
    const PGL4 j = diag(1, 1, 1, 1e-3);
    const double delta = 1e-8;
    const PGL4 pi = vorn_kernel::computeProjector(j, delta);
    EXPECT_TRUE(sameMatrix(projectorWith(j, delta, 8), pi));
    for (std::uint32_t steps : {7u, 9u, 15u})
        ASSERT_NE(bits(projectorWith(j, delta, steps).get(3, 3)), bits(pi.get(3, 3))) << steps;
    // The inner inverse's entry (3, 3) is about 8.7e-5 after 8 steps (0.011 after 15).
    EXPECT_EQ(bits(0x1.ffffffff4098dp-1), bits(pi.get(3, 3)));
    EXPECT_NEAR(1.0 - pi.get(3, 3), 8.704e-11, 1e-14);
}

TEST(Operators, ProjectorOfAGeneralMatrix) {
    const PGL4 j = PGL4::fromRowMajor({{{1.3, 0.2, -0.7, 0.1}, {0.3, 0.9, 0.4, -0.2}, {-0.5, 0.6, 1.1, 0.3},
                                        {0.2, -0.1, 0.8, 0.7}}});
    const double delta = 1e-3;
    const PGL4 pi = vorn_kernel::computeProjector(j, delta);
    EXPECT_TRUE(sameMatrix(projectorWith(j, delta, 8), pi));
    // The inputs discriminate: the other grouping of the triple product, J^T J in
    // place of J J^T, delta added once, and other step limits give other bits.
    ASSERT_FALSE(sameMatrix(projectorWith(j, delta, 8, false), pi));
    ASSERT_FALSE(sameMatrix(projectorWith(j.transpose(), delta, 8), pi));
    ASSERT_FALSE(sameMatrix(projectorWith(j, delta, 7), pi));
    ASSERT_FALSE(sameMatrix(projectorWith(j, delta, 9), pi));
    PGL4 once = j.mul(j.transpose());
    for (std::size_t i = 0; i < 4; ++i) once.set(i, i, once.get(i, i) + delta);
    const PGL4 part = j.transpose().mul(once.inverse(0.0, 8)).mul(j);
    PGL4 single_delta{};
    for (std::size_t i = 0; i < 16; ++i) single_delta.data[i] = PGL4::identity().data[i] - part.data[i];
    ASSERT_FALSE(sameMatrix(single_delta, pi));
}

TEST(Operators, ProjectorOntoNullSpace) {
    const PGL4 pi = vorn_kernel::computeProjector(diag(1, 1, 0, 0), 1e-8);
    EXPECT_NEAR(2e-8, pi.get(0, 0), 1e-15);
    EXPECT_NEAR(2e-8, pi.get(1, 1), 1e-15);
    EXPECT_EQ(1.0, pi.get(2, 2));
    EXPECT_EQ(1.0, pi.get(3, 3));
}

TEST(Operators, DeformedTensorProduct) {
    const PGL4 a = vorn_kernel::pglScale(2, 1, 1);
    const PGL4 b = vorn_kernel::pglTranslate(3, 0, 0);
    EXPECT_TRUE(sameMatrix(PGL4::init({2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 6, 0, 0, 1}),
                           vorn_kernel::deformedTensorProduct(a, b, 0.0)));
    EXPECT_TRUE(sameMatrix(diag(2, 2, 2, 2),
                           vorn_kernel::deformedTensorProduct(PGL4::identity(), PGL4::identity(), 1.0)));
    // (epsilon * x) first, then times y: 3 * 1e308 overflows before the multiplication by 1e-308.
    const PGL4 x = diag(1e308, 1, 1, 1);
    const PGL4 y = diag(1e-308, 1, 1, 1);
    EXPECT_EQ(vorn_kernel::deformedTensorProduct(x, y, 3.0).get(0, 0), kInf);
    PGL4 xi = a;
    xi.set(1, 2, kInf);
    const PGL4 di = vorn_kernel::deformedTensorProduct(xi, b, 0.0);
    EXPECT_TRUE(std::isnan(di.get(1, 2)));
}

// ===========================================================================
// Distances and scalar kernels

TEST(Distance, FubiniStudy) {
    constexpr double half_pi = 1.5707963267948966;
    const HomVec4 e1 = HomVec4::init(1, 0, 0, 0);
    struct Case {
        HomVec4 a;
        HomVec4 b;
        double distance;
    };
    const Case exact[] = {
        {e1, e1, 0.0},
        {e1, HomVec4::init(0, 1, 0, 0), half_pi},
        {e1, HomVec4::init(-1, 0, 0, 0), 0.0},
        {HomVec4::init(1, 0, 0, 1).normalize(), HomVec4::init(-1, 0, 0, -1).normalize(), 0.0},
        {e1, HomVec4::init(0, 0, 0, 0), 0.0},
        {HomVec4::init(0, 0, 0, 0), e1, 0.0},
        {HomVec4::init(1e-16, 0, 0, 0), HomVec4::init(0, 1, 0, 0), 0.0},
        // A norm equal to the bound is measured.
        {HomVec4::init(1e-15, 0, 0, 0), HomVec4::init(0, 1, 0, 0), half_pi},
        {HomVec4::init(kInf, 0, 0, 0), e1, 0.0},
        {HomVec4::init(kNaN, 0, 0, 0), HomVec4::init(0, 1, 0, 0), 0.0},
        {HomVec4::init(1e200, 0, 0, 0), HomVec4::init(0, 1e200, 0, 0), half_pi},
    };
    for (const Case& c : exact) EXPECT_EQ(bits(c.distance), bits(vorn_kernel::fsDistance(c.a, c.b))) << c.distance;
    EXPECT_NEAR(0.7853981633974483, vorn_kernel::fsDistance(e1, HomVec4::init(1, 0, 0, 1).normalize()), 1e-15);
}

TEST(Distance, WeightConversions) {
    constexpr double R = 5838400.0;
    static_assert(vorn_kernel::R_KAVRIS_KM * 1000.0 == R);
    EXPECT_EQ(1.0, vorn_kernel::wFromDistance(0.0, R));
    const double w = vorn_kernel::wFromDistance(1000.0, R);
    EXPECT_NEAR(1.0 - 3.7e-9, w, 1e-10);
    EXPECT_NEAR(1000.0, vorn_kernel::sFromW(w, R), 1e-5);
    // 2R is formed first, then the quotient (a product with the reciprocal of
    // 2R gives other bits for these inputs; with R = 1e308, 2R overflows).
    EXPECT_EQ(bits(std::cos(5.0 / (2.0 * 3.0))), bits(vorn_kernel::wFromDistance(5.0, 3.0)));
    ASSERT_NE(bits(std::cos(5.0 * (1.0 / (2.0 * 3.0)))), bits(std::cos(5.0 / (2.0 * 3.0))));
    EXPECT_EQ(bits(1.0), bits(vorn_kernel::wFromDistance(1e308, 1e308)));
    // (2R) * acos(W): 2R overflows first.
    EXPECT_EQ(bits(kInf), bits(vorn_kernel::sFromW(0.9, 1e308)));
    EXPECT_EQ(bits((2.0 * 3.0) * std::acos(0.3)), bits(vorn_kernel::sFromW(0.3, 3.0)));
    EXPECT_TRUE(std::isnan(vorn_kernel::wFromDistance(kInf, R)));
    // Bounds: the upper one first, so NaN counts as 1.
    for (double W : {1.0, 2.0, kInf, kNaN}) EXPECT_EQ(bits(0.0), bits(vorn_kernel::sFromW(W, R))) << W;
    for (double W : {-1.0, -3.0, -kInf}) EXPECT_NEAR(2.0 * R * std::numbers::pi, vorn_kernel::sFromW(W, R), 1e-7) << W;
    EXPECT_NEAR(R * std::numbers::pi, vorn_kernel::sFromW(-0.0, R), 1e-7);
    EXPECT_NEAR(R * std::numbers::pi / 1.5, vorn_kernel::sFromW(0.5, R), 1e-7);  // acos(0.5) = pi/3
}

TEST(Scalar, CordicInvSqrtJustBelowExactValues) {
    struct Case {
        double x;
        double exact;
        double below_min;
        double below_max;
    };
    const Case cases[] = {
        {4.0, 0.5, 1.3e-11, 1.5e-11},
        {1.0, 1.0, 2.7e-11, 2.9e-11},
        {9.0, 0.3333333333333333, 1.8e-12, 2.0e-12},
    };
    for (const Case& c : cases) {
        const double y = vorn_kernel::cordicInvSqrt(c.x);
        EXPECT_LT(y, c.exact) << c.x;
        EXPECT_GT(c.exact - y, c.below_min) << c.x;
        EXPECT_LT(c.exact - y, c.below_max) << c.x;
    }
    EXPECT_NEAR(1.0 / std::sqrt(1e-300), vorn_kernel::cordicInvSqrt(1e-300), 1e150 * 1e-9);
}

// The estimate and the three Newton steps are fixed operations on doubles, so
// the bits are fixed too.
TEST(Scalar, CordicInvSqrtBits) {
    const std::pair<double, double> cases[] = {
        {4.0, 0x1.ffffffffc342dp-2},    {1.0, 0x1.ffffffffc342dp-1},      {9.0, 0x1.555555554cef5p-2},
        {2.0, 0x1.6a09e667f3b79p-1},    {0.3, 0x1.d363d1848dcbfp+0},      {1e-300, 0x1.38d352e4e4867p+498},
        {1e300, 0x1.a2fe76a3e4283p-499},
        // (half_x * y) * y: grouped as half_x * (y * y) it gives the next double.
        {0x1.e23e729a4d10bp+2, 0x1.750a7e5ee3eaep-2},
    };
    for (const auto& [x, y] : cases) EXPECT_EQ(bits(y), bits(vorn_kernel::cordicInvSqrt(x))) << x;
}

TEST(Scalar, CordicInvSqrtSpecialValues) {
    for (double x : {0.0, -0.0, -4.0, -kInf, -1e-310})
        EXPECT_EQ(bits(0.0), bits(vorn_kernel::cordicInvSqrt(x))) << x;
    // The Newton steps would give -inf for +inf; the limit +0.0 is returned instead.
    EXPECT_EQ(bits(0.0), bits(vorn_kernel::cordicInvSqrt(kInf)));
    const double largest = std::numeric_limits<double>::max();
    EXPECT_NEAR(1.0 / std::sqrt(largest), vorn_kernel::cordicInvSqrt(largest), 1e-10 / std::sqrt(largest));
    // A NaN of either sign: the subtraction on the pattern wraps, the NaN survives.
    const double neg_nan = std::copysign(kNaN, -1.0);
    ASSERT_TRUE(std::signbit(neg_nan));
    EXPECT_TRUE(std::isnan(vorn_kernel::cordicInvSqrt(kNaN)));
    EXPECT_TRUE(std::isnan(vorn_kernel::cordicInvSqrt(neg_nan)));
    EXPECT_TRUE(std::isnan(vorn_kernel::cordicInvSqrt(std::bit_cast<double>(std::uint64_t{0xFFFFFFFFFFFFFFFF}))));
}

TEST(Simd, Dot4InLaneOrder) {
    using vorn_kernel::f32x4;
    EXPECT_EQ(bits(1.0f), bits(vorn_kernel::simdDot4(f32x4(1, 0, 0, 0), f32x4(1, 0, 0, 0))));
    // ((1e8 + 1) - 1e8) + 1: the first sum rounds back to 1e8.
    EXPECT_EQ(1.0f, vorn_kernel::simdDot4(f32x4(1e8f, 1, -1e8f, 1), f32x4(1, 1, 1, 1)));
    EXPECT_EQ(bits(-0.0f), bits(vorn_kernel::simdDot4(f32x4(-1, -1, -1, -1), f32x4(0, 0, 0, 0))));
}

TEST(Simd, Normalize3OverFourLanes) {
    using vorn_kernel::f32x4;
    using vorn_kernel::simdNormalize3;
    struct Case {
        F32x4 in;
        F32x4 out;
    };
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {f32x4(3, 0, 0, 4), f32x4(0.6f, 0, 0, 0.8f)},
        {f32x4(0, 0, 0, 2), f32x4(0, 0, 0, 1)},
        {f32x4(0, -2, 0, 0), f32x4(0, -1, 0, 0)},
        {f32x4(0, 0, 0, 0), f32x4(0, 0, 0, 1)},
        {f32x4(1e-8f, 0, 0, 0), f32x4(0, 0, 0, 1)},  // squared length 1e-16 below the bound
        {f32x4(0x1p-26f, 0, 0, 0), f32x4(0, 0, 0, 1)},  // 2^-52 below the bound
        {f32x4(0x1p-24f, 0, 0, 0), f32x4(1, 0, 0, 0)},  // 2^-48 above it
        {f32x4(1e30f, 1, 0, 0), f32x4(0, 0, 0, 0)},   // squared length overflows: finite / inf
        {f32x4(fnan, 1, 0, 0), f32x4(fnan, fnan, fnan, fnan)},
    };
    for (const Case& c : cases) EXPECT_TRUE(sameLanes(c.out, simdNormalize3(c.in))) << c.in[0];
    // A squared length equal to the bound is divided by, not replaced.
    const F32x4 at_bound = f32x4(0x1.fac216p-28f, 0x1.082602p-25f, 0, 0);
    const float d = vorn_kernel::simdDot4(at_bound, at_bound);
    ASSERT_EQ(bits(d), bits(1e-15f));
    const float len = std::sqrt(d);
    EXPECT_TRUE(sameLanes(f32x4(0x1.fac216p-28f / len, 0x1.082602p-25f / len, 0, 0), simdNormalize3(at_bound)));
    const F32x4 n = simdNormalize3(f32x4(3, 0, 0, 4));
    EXPECT_EQ(bits(1.0f), bits(vorn_kernel::simdDot4(n, n)));
}

// ===========================================================================
// The module's checks

TEST(Checks, TableInOrderWithExactNames) {
    constexpr std::string_view names[] = {
        "vorn_kernel.test.HomVec4: constructors and cartesian dehomogenization",
        "vorn_kernel.test.HomVec4: normalization on S³",
        "vorn_kernel.test.HomVec4: dot product and isSamePoint",
        "vorn_kernel.test.HomVec4: antipodal check Z/2Z",
        "vorn_kernel.test.HomVec4: affine card selection",
        "vorn_kernel.test.Fubini-Study distance: known values",
        "vorn_kernel.test.PGL4: identity action",
        "vorn_kernel.test.PGL4: determinant",
        "vorn_kernel.test.PGL4: translation and scale",
        "vorn_kernel.test.PGL4: Newton-Schulz inverse",
        "vorn_kernel.test.PGL4: normalizeDet → det ≈ 1",
        "vorn_kernel.test.PGL4: rotation preserves norm",
        "vorn_kernel.test.SIMD: dot4 and normalize",
        "vorn_kernel.test.CORDIC inverse sqrt",
        "vorn_kernel.test.Resonance J = A − Aᵀ is antisymmetric",
        "vorn_kernel.test.Projector Π_Λ is idempotent: Π² = Π",
        "vorn_kernel.test.Deformed tensor product: ε=0 is standard mul",
        "vorn_kernel.test.w_from_distance / s_from_W round-trip",
        "vorn_kernel.test.PGL4 comptime: pglFromHomogeneous rejects singular",
    };
    const auto table = vorn_kernel::checks();
    ASSERT_EQ(std::size(names), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(names[i], table[i].name) << "position " << 14 + i;
}

TEST(Checks, EveryCheckPassesWithoutLeaking) {
    vorn_runner::LeakCheckingAllocator& alloc = vorn_runner::checkAllocatorInstance();
    for (const vorn_runner::Check& check : vorn_kernel::checks()) {
        alloc.reset();
        const vorn_runner::CheckResult r = check.fn();
        EXPECT_TRUE(r.has_value()) << check.name << ": " << vorn_runner::errorName(r.error());
        EXPECT_EQ(alloc.heldBlocks(), 0u) << check.name;
        alloc.reset();
    }
}

}  // namespace
