#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "matrix_bits.hpp"
#include "vorn/expect.hpp"
#include "vorn_safety.hpp"

namespace {

using vorn_idempotent::ArchetypeKind;
using vorn_kernel::HomVec4;
using vorn_kernel::PGL4;
using vorn_kernel::RowMajor4;
using vorn_kernel::W_EPS;
using vorn_runner::Error;
using vorn_safety::DetSign;
using vorn_safety::NonSingularPGL4;
using vorn_safety::NonZeroHomVec4;
using vorn_safety::SafeArchetype;
using vorn_safety::VornPosition;
using vorn_safety::VornVelocity;

using namespace vorn_test;

// Rows (1, 0, 0, 0) and three zero rows: an idempotent of rank 1.
const PGL4 kE0 = PGL4::fromRowMajor({{{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}});
// Not idempotent; its purification converges to a rank-1 projector.
const PGL4 kGarbage = PGL4::fromRowMajor({{{0.8, 0.2, 0, 0}, {0, 0.3, 0, 0}, {0, 0, 0.1, 0}, {0, 0, 0, 0.1}}});

// ---------------------------------------------------------------------------
// NonZeroHomVec4

struct VecCase {
    const char* name;
    std::array<double, 4> in;
    bool checked_ok;                // fromChecked gives a value (the components unchanged)
    bool homogeneous_ok;            // fromHomogeneous gives a value ...
    std::array<double, 4> stored;   // ... with these components
};

const double kBelow1e15 = std::nextafter(1e-15, 0.0);
const double kInvSqrt2 = 1.0 / std::sqrt(2.0);

const VecCase kVecCases[] = {
    {"zero", {0, 0, 0, 0}, false, false, {}},
    {"negative zero", {-0.0, 0, 0, 0}, false, false, {}},
    // 1e-15 squared is exactly 1e-30 and its norm exactly 1e-15: both accept.
    {"at the threshold", {1e-15, 0, 0, 0}, true, true, {1, 0, 0, 0}},
    {"at the threshold in w", {0, 0, 0, 1e-15}, true, true, {0, 0, 0, 1}},
    {"just below the threshold", {kBelow1e15, 0, 0, 0}, false, false, {}},
    // The sum ((x² + y²) + z²) + w² is just below 1e-30; summed in reverse or in
    // pairs it would not be.
    {"sum just below 1e-30 in this order",
     {0x1.9fba68b3489d6p-51, 0x1.0be6fbb8cf44ap-51, 0x1.8ff3d821a4c6ap-52, 0x1.b4e005ebc212fp-52}, false, false, {}},
    {"unit", {1, 0, 0, 0}, true, true, {1, 0, 0, 0}},
    {"3-0-0-4", {3, 0, 0, 4}, true, true, {0.6, 0, 0, 0.8}},
    {"NaN component", {kNaN, 0, 0, 0}, true, true, {kNaN, kNaN, kNaN, kNaN}},
    {"infinite component", {kInf, 0, 0, 1}, true, true, {kNaN, 0, 0, 0}},
    // The sum of squares overflows: scaled first, so the point is not stored as zeros.
    {"overflowing norm", {1e200, 0, 0, 0}, true, true, {1, 0, 0, 0}},
    {"overflowing norm, mixed signs", {-1e200, 1e200, 0, 0}, true, true, {-kInvSqrt2, kInvSqrt2, 0, 0}},
};

TEST(NonZeroHomVec4, ValidatingConstructors) {
    for (const VecCase& c : kVecCases) {
        SCOPED_TRACE(c.name);
        const auto [x, y, z, w] = c.in;
        const auto checked = NonZeroHomVec4::fromChecked(x, y, z, w);
        ASSERT_EQ(checked.has_value(), c.checked_ok);
        if (checked) {
            EXPECT_TRUE(sameBits(checked->x(), x) && sameBits(checked->y(), y) && sameBits(checked->z(), z) &&
                        sameBits(checked->w(), w));
            EXPECT_FALSE(checked->_normalized());
        } else {
            EXPECT_EQ(checked.error(), Error::ZeroVector);
        }
        const auto hom = NonZeroHomVec4::fromHomogeneous(x, y, z, w);
        ASSERT_EQ(hom.has_value(), c.homogeneous_ok);
        if (hom) {
            EXPECT_TRUE(sameBits(hom->x(), c.stored[0]) && sameBits(hom->y(), c.stored[1]) &&
                        sameBits(hom->z(), c.stored[2]) && sameBits(hom->w(), c.stored[3]))
                << hom->x() << " " << hom->y() << " " << hom->z() << " " << hom->w();
            EXPECT_TRUE(hom->_normalized());
        } else {
            EXPECT_EQ(hom.error(), Error::ZeroVector);
        }
    }
}

TEST(NonZeroHomVec4, InputsNearTheThresholdDiscriminate) {
    const double v[4] = {0x1.9fba68b3489d6p-51, 0x1.0be6fbb8cf44ap-51, 0x1.8ff3d821a4c6ap-52, 0x1.b4e005ebc212fp-52};
    const double s[4] = {v[0] * v[0], v[1] * v[1], v[2] * v[2], v[3] * v[3]};
    ASSERT_LT(((s[0] + s[1]) + s[2]) + s[3], 1e-30);
    ASSERT_GE(((s[3] + s[2]) + s[1]) + s[0], 1e-30);
    ASSERT_GE((s[0] + s[1]) + (s[2] + s[3]), 1e-30);
}

TEST(NonZeroHomVec4, ConstructionKeepsItsComponents) {
    const NonZeroHomVec4 origin = NonZeroHomVec4::fromCartesian(0, 0, 0);
    EXPECT_EQ(bits(origin.w()), bits(1.0));
    EXPECT_EQ(bits(origin.x()), bits(0.0));
    EXPECT_FALSE(origin._normalized());
    EXPECT_EQ(bits(origin.asHomVec4().norm()), bits(1.0));

    // A normalised input loses the mark when a matrix is applied, even the identity.
    const auto unit = NonZeroHomVec4::fromHomogeneous(3, 0, 0, 4);
    ASSERT_TRUE(unit);
    const NonZeroHomVec4 image = unit->applyPGL(NonSingularPGL4::identity());
    EXPECT_EQ(bits(image.x()), bits(0.6));
    EXPECT_EQ(bits(image.y()), bits(0.0));
    EXPECT_EQ(bits(image.z()), bits(0.0));
    EXPECT_EQ(bits(image.w()), bits(0.8));
    EXPECT_FALSE(image._normalized());

    const NonSingularPGL4 doubling = NonSingularPGL4::fromComptime({{{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}}}});
    const VornPosition moved = VornPosition::fromCartesian(1, 2, 3).transform(doubling);
    EXPECT_TRUE(sameVec(HomVec4{2.0, 4.0, 6.0, 1.0}, moved.point().asHomVec4()));
    EXPECT_FALSE(moved.point()._normalized());
}

// ---------------------------------------------------------------------------
// VornVelocity

TEST(VornVelocity, TangentToRemovesThePartAlongTheStoredPoint) {
    struct Case {
        const char* name;
        std::array<double, 3> position;
        std::array<double, 4> v;
        std::array<double, 4> expected;
        double dot_with_point;
    };
    const Case cases[] = {
        // v·p = 0: unchanged.
        {"orthogonal", {1, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}, 0.0},
        // |p|² = 2: d = 1, the result's dot product with p is d·(1 − |p|²) = −1.
        {"point not of unit norm", {1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, -1}, -1.0},
        // |p| = 1: the result is orthogonal to p.
        {"point of unit norm", {0, 0, 0}, {1, 2, 3, 4}, {1, 2, 3, 0}, 0.0},
    };
    // A general position and velocity: the bits follow d = ((vx px + vy py) + vz pz) + vw pw
    // and v - d p, component by component.
    const VornPosition general = VornPosition::fromCartesian(0.7, 1.1, 1.3);
    const VornVelocity t = VornVelocity::tangentTo(general, 0.11, -0.7, 1.1, 1.3);
    const double d = ((0.11 * 0.7 + -0.7 * 1.1) + 1.1 * 1.3) + 1.3 * 1.0;
    // The inputs discriminate: the dot product summed in reverse or in pairs differs.
    ASSERT_NE(bits(d), bits(((1.3 * 1.0 + 1.1 * 1.3) + -0.7 * 1.1) + 0.11 * 0.7));
    ASSERT_NE(bits(d), bits((0.11 * 0.7 + -0.7 * 1.1) + (1.1 * 1.3 + 1.3 * 1.0)));
    EXPECT_EQ(bits(t.x()), bits(0.11 - d * 0.7));
    EXPECT_EQ(bits(t.y()), bits(-0.7 - d * 1.1));
    EXPECT_EQ(bits(t.z()), bits(1.1 - d * 1.3));
    EXPECT_EQ(bits(t.w()), bits(1.3 - d * 1.0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VornPosition pos = VornPosition::fromCartesian(c.position[0], c.position[1], c.position[2]);
        const VornVelocity vel = VornVelocity::tangentTo(pos, c.v[0], c.v[1], c.v[2], c.v[3]);
        EXPECT_EQ(bits(vel.x()), bits(c.expected[0]));
        EXPECT_EQ(bits(vel.y()), bits(c.expected[1]));
        EXPECT_EQ(bits(vel.z()), bits(c.expected[2]));
        EXPECT_EQ(bits(vel.w()), bits(c.expected[3]));
        const HomVec4 p = pos.point().asHomVec4();
        const double inner = ((p.x * vel.x() + p.y * vel.y()) + p.z * vel.z()) + p.w * vel.w();
        EXPECT_EQ(inner, c.dot_with_point);
    }
}

// ---------------------------------------------------------------------------
// NonSingularPGL4

TEST(NonSingularPGL4, Identity) {
    const NonSingularPGL4 I = NonSingularPGL4::identity();
    EXPECT_TRUE(sameMatrix(PGL4::identity().data, I.data()));
    EXPECT_EQ(I._det_sign(), DetSign::positive);
    EXPECT_EQ(bits(I.asPGL4().det()), bits(1.0));
}

TEST(NonSingularPGL4, FromChecked) {
    const PGL4 zero = PGL4::init({});
    PGL4 with_nan = PGL4::identity();
    with_nan.set(0, 0, kNaN);
    ASSERT_EQ(bits(diag(0.001, 1, 1, 1).det()), bits(0.001));
    struct Case {
        const char* name;
        PGL4 m;
        double tol;
        bool ok;
        DetSign sign;
    };
    const Case cases[] = {
        {"zero matrix", zero, W_EPS, false, {}},
        // A zero determinant never passes, whatever the tolerance.
        {"zero matrix, tolerance 0", zero, 0.0, false, {}},
        {"zero matrix, negative tolerance", zero, -1.0, false, {}},
        {"zero matrix, NaN tolerance", zero, kNaN, false, {}},
        // A NaN determinant establishes neither the guarantee nor a sign.
        {"NaN entry", with_nan, W_EPS, false, {}},
        {"NaN entry, tolerance 0", with_nan, 0.0, false, {}},
        {"scale 2, 3, 4", vorn_kernel::pglScale(2, 3, 4), W_EPS, true, DetSign::positive},
        {"reflection", diag(-1, 1, 1, 1), W_EPS, true, DetSign::negative},
        {"determinant equal to the tolerance", diag(0.001, 1, 1, 1), 0.001, true, DetSign::positive},
        {"tolerance just above the determinant", diag(0.001, 1, 1, 1), std::nextafter(0.001, 1.0), false, {}},
        // Below any positive tolerance, the caller's tolerance decides.
        {"tiny determinant, tolerance 0", diag(1e-300, 1, 1, 1), 0.0, true, DetSign::positive},
        {"non-zero determinant, NaN tolerance", diag(-2, 1, 1, 1), kNaN, true, DetSign::negative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = NonSingularPGL4::fromChecked(c.m, c.tol);
        ASSERT_EQ(r.has_value(), c.ok);
        if (r) {
            EXPECT_TRUE(sameMatrix(c.m.data, r->data()));
            EXPECT_EQ(r->_det_sign(), c.sign);
        } else {
            EXPECT_EQ(r.error(), Error::SingularMatrix);
        }
    }
}

TEST(NonSingularPGL4, FromComptimeTransposesAndLeavesTheSignUnknown) {
    constexpr RowMajor4 rows = {{{1, 2, 3, 4}, {0, 1, 5, 6}, {0, 0, 1, 7}, {0, 0, 0, 1}}};
    const NonSingularPGL4 m = NonSingularPGL4::fromComptime(rows);
    EXPECT_TRUE(sameMatrix(PGL4::fromRowMajor(rows).data, m.data()));
    EXPECT_EQ(bits(m.data()[4]), bits(2.0));  // row 0, column 1
    EXPECT_EQ(bits(m.data()[1]), bits(0.0));  // row 1, column 0
    EXPECT_EQ(m._det_sign(), DetSign::unknown);
}

TEST(NonSingularPGL4, ProductSigns) {
    const auto negative_record = NonSingularPGL4::fromChecked(diag(-1, 2, 1, 1), W_EPS);
    ASSERT_TRUE(negative_record);
    const auto positive_record = NonSingularPGL4::fromChecked(diag(3, 1, 1, 1), W_EPS);
    ASSERT_TRUE(positive_record);
    const NonSingularPGL4 unknown_record =
        NonSingularPGL4::fromComptime({{{{1, 1, 0, 0}, {0, 1, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 1}}}});
    const NonSingularPGL4 records[] = {*positive_record, *negative_record, unknown_record};
    const DetSign expected[3][3] = {
        {DetSign::positive, DetSign::negative, DetSign::unknown},
        {DetSign::negative, DetSign::positive, DetSign::unknown},
        {DetSign::unknown, DetSign::unknown, DetSign::unknown},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            SCOPED_TRACE(testing::Message() << "left " << i << ", right " << j);
            const NonSingularPGL4 ab = records[i].mul(records[j]);
            EXPECT_EQ(ab._det_sign(), expected[i][j]);
            EXPECT_TRUE(sameMatrix(records[i].asPGL4().mul(records[j].asPGL4()).data, ab.data()));
        }
    }
}

TEST(NonSingularPGL4, ProductOfTheLiteralsOfTheCheck) {
    const NonSingularPGL4 A = NonSingularPGL4::fromComptime({{{{2, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}});
    const NonSingularPGL4 B = NonSingularPGL4::fromComptime({{{{1, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}});
    const NonSingularPGL4 AB = A.mul(B);
    EXPECT_TRUE(sameMatrix(diag(2, 3, 1, 1).data, AB.data()));
    EXPECT_EQ(bits(AB.asPGL4().det()), bits(6.0));
    EXPECT_EQ(AB._det_sign(), DetSign::unknown);
}

// A limit of the guarantees, pinned so that a change is noticed: products are
// not tested again. diag(1e-170, 1e52, 1e52, 1e52) has determinant about 1e-14;
// in its square 1e-340 underflows to zero and 1e104 cubed overflows, yet the
// square keeps the sign `positive`, and it maps (1, 0, 0, 0) to the zero vector.
TEST(NonSingularPGL4, ProductsThatUnderflowAreNotTestedAgain) {
    const auto m = NonSingularPGL4::fromChecked(diag(1e-170, 1e52, 1e52, 1e52), 1e-15);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->_det_sign(), DetSign::positive);
    const NonSingularPGL4 square = m->mul(*m);
    EXPECT_EQ(bits(square.data()[0]), bits(0.0));
    EXPECT_EQ(bits(square.data()[5]), bits(1e52 * 1e52));
    EXPECT_TRUE(std::isnan(square.asPGL4().det()));
    EXPECT_EQ(square._det_sign(), DetSign::positive);
    const auto e0 = NonZeroHomVec4::fromChecked(1, 0, 0, 0);
    ASSERT_TRUE(e0);
    EXPECT_TRUE(sameVec(HomVec4{0.0, 0.0, 0.0, 0.0}, e0->applyPGL(square).asHomVec4()));
    EXPECT_TRUE(sameVec(HomVec4{1e-170, 0.0, 0.0, 0.0}, e0->applyPGL(*m).asHomVec4()));
}

// ---------------------------------------------------------------------------
// Text in the "found" part of expectError

TEST(Describe, NonZeroHomVec4) {
    const auto a = NonZeroHomVec4::fromChecked(1, 0, 0, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(describe(*a), "vorn_safety.NonZeroHomVec4{ .x = 1, .y = 0, .z = 0, .w = 0, ._normalized = false }");
    const auto b = NonZeroHomVec4::fromHomogeneous(3, 0, 0, 4);
    ASSERT_TRUE(b);
    EXPECT_EQ(describe(*b), "vorn_safety.NonZeroHomVec4{ .x = 0.6, .y = 0, .z = 0, .w = 0.8, ._normalized = true }");
}

TEST(Describe, NonSingularPGL4) {
    const auto reflection = NonSingularPGL4::fromChecked(diag(-1, 1, 1, 1), W_EPS);
    ASSERT_TRUE(reflection);
    EXPECT_EQ(describe(*reflection),
              "vorn_safety.NonSingularPGL4{ .data = { -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 }, "
              "._det_sign = vorn_safety.DetSign.negative }");
    EXPECT_EQ(describe(NonSingularPGL4::identity()),
              "vorn_safety.NonSingularPGL4{ .data = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 }, "
              "._det_sign = vorn_safety.DetSign.positive }");
    EXPECT_EQ(describe(NonSingularPGL4::fromComptime({{{{1, 2, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}})),
              "vorn_safety.NonSingularPGL4{ .data = { 1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 }, "
              "._det_sign = vorn_safety.DetSign.unknown }");
}

TEST(Describe, ExpectErrorPrintsTheRecordItFound) {
    testing::internal::CaptureStderr();
    const auto vec = vorn_runner::expectError(Error::ZeroVector, NonZeroHomVec4::fromChecked(1, 0, 0, 0));
    const auto mat =
        vorn_runner::expectError(Error::SingularMatrix, NonSingularPGL4::fromChecked(diag(-1, 1, 1, 1), W_EPS));
    const std::string text = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(vec);
    EXPECT_EQ(vec.error(), Error::TestUnexpectedError);
    ASSERT_FALSE(mat);
    EXPECT_EQ(mat.error(), Error::TestUnexpectedError);
    EXPECT_EQ(text,
              "expected error.ZeroVector, found vorn_safety.NonZeroHomVec4{ .x = 1, .y = 0, .z = 0, .w = 0, "
              "._normalized = false }\n"
              "expected error.SingularMatrix, found vorn_safety.NonSingularPGL4{ .data = { -1, 0, 0, 0, 0, 1, 0, "
              "0, 0, 0, 1, 0, 0, 0, 0, 1 }, ._det_sign = vorn_safety.DetSign.negative }\n");
}

// ---------------------------------------------------------------------------
// Distances

TEST(SafeFSDistance, KnownInputs) {
    struct Case {
        const char* name;
        HomVec4 a;
        HomVec4 b;
        double expected;
        double tol;  // 0: bit for bit
    };
    const double pi_2 = 1.5707963267948966;
    const Case cases[] = {
        {"orthogonal", {1, 0, 0, 0}, {0, 1, 0, 0}, pi_2, 0},
        {"zero first", {0, 0, 0, 0}, {0, 1, 0, 0}, 0.0, 0},
        {"zero second", {0, 1, 0, 0}, {0, 0, 0, 0}, 0.0, 0},
        {"norm below 1e-15", {kBelow1e15, 0, 0, 0}, {0, 1, 0, 0}, 0.0, 0},
        {"norm exactly 1e-15 goes on", {1e-15, 0, 0, 0}, {0, 1, 0, 0}, pi_2, 0},
        {"opposite signs", {1, 0, 0, 0}, {-1, 0, 0, 0}, 0.0, 0},
        {"quotient just above 1", {1, 1, 1, 0}, {1, 1, 1, 0}, 0.0, 0},
        // Quotient 1 − 2⁻⁵²: no snapping to 0. The arc cosine decides the last bits.
        {"quotient just below 1", {1, 1, 0, 0}, {1, 1, 0, 0}, 2.1073424255447017e-08, 1e-22},
        {"NaN first", {kNaN, 0, 0, 0}, {1, 0, 0, 0}, 0.0, 0},
        {"NaN second", {1, 0, 0, 0}, {0, kNaN, 0, 0}, 0.0, 0},
        {"infinite component", {kInf, 0, 0, 0}, {0, 1, 0, 0}, 0.0, 0},
        {"overflowing norm", {1e200, 0, 0, 0}, {0, 1, 0, 0}, pi_2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double d = vorn_safety::safeFSDistance(c.a, c.b);
        EXPECT_FALSE(std::isnan(d));
        EXPECT_TRUE(vorn_safety::isValidFSDistance(d));
        if (c.tol == 0) {
            EXPECT_EQ(bits(d), bits(c.expected)) << d;
        } else {
            EXPECT_NEAR(d, c.expected, c.tol);
        }
        EXPECT_EQ(bits(d), bits(vorn_kernel::fsDistance(c.a, c.b)));
    }
}

TEST(IsValidFSDistance, Bounds) {
    static_assert(vorn_safety::isValidFSDistance(vorn_safety::FS_DISTANCE_BOUND));
    EXPECT_EQ(bits(vorn_safety::FS_DISTANCE_BOUND), bits(1.5707963268948966));
    const struct {
        double d;
        bool valid;
    } cases[] = {
        {kNaN, false},
        {kInf, false},
        {-kInf, false},
        {-1.0, false},
        {-std::numeric_limits<double>::denorm_min(), false},
        {0.0, true},
        {-0.0, true},
        {1.0, true},
        {1.5707963267948966, true},
        {1.5707963268948966, true},
        {std::nextafter(1.5707963268948966, 2.0), false},
        {2.0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(vorn_safety::isValidFSDistance(c.d), c.valid) << c.d;
}

// ---------------------------------------------------------------------------
// SafeArchetype

TEST(SafeArchetype, FromIdempotent) {
    const PGL4 all_nan = filled(kNaN);
    struct Case {
        const char* name;
        PGL4 p;
        double tol;
        bool ok;
        ArchetypeKind kind;
    };
    const Case cases[] = {
        {"rank 1", kE0, 1e-10, true, ArchetypeKind::Point},
        {"identity", PGL4::identity(), 1e-10, true, ArchetypeKind::Identity},
        {"tolerance 0", kE0, 0.0, false, {}},
        {"negative tolerance", kE0, -1.0, false, {}},
        {"NaN tolerance", kE0, kNaN, false, {}},
        {"not idempotent", kGarbage, 1e-6, false, {}},
        // The idempotency test skips NaN differences, so this one passes.
        {"every entry NaN", all_nan, 1e-6, true, ArchetypeKind::Null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = SafeArchetype::fromIdempotent(c.p, c.tol);
        ASSERT_EQ(r.has_value(), c.ok);
        if (r) {
            EXPECT_TRUE(sameMatrix(c.p.data, r->projector().data));
            EXPECT_EQ(r->kind(), c.kind);
        } else {
            EXPECT_EQ(r.error(), Error::NotIdempotent);
        }
    }
}

// fromAnyMatrix stores its input when it passes the test at 1e-6, else the
// first purification step that passes it (tested before every step), else the
// twentieth step untested; the kind is that of the stored matrix. diag(1 - e,
// 0, 0, 0) has residual e(1 - e), and one step takes e to about 3e². `steps` is
// the number of purification steps before the stored matrix.
TEST(SafeArchetype, FromAnyMatrix) {
    constexpr int kStepLimit = 20;
    struct Case {
        const char* name;
        PGL4 p;
        int steps;
        bool exact;  // exactly idempotent: a further step would not change it
        ArchetypeKind kind;
    };
    const Case cases[] = {
        {"residual 5e-7: stored as it is", diag(1.0 - 5e-7, 0, 0, 0), 0, false, ArchetypeKind::Point},
        {"residual 3e-6: one step", diag(1.0 - 3e-6, 0, 0, 0), 1, false, ArchetypeKind::Point},
        {"residual about 4e-4, then about 4.8e-7: one step", diag(1.0 - 4e-4, 0, 0, 0), 1, false,
         ArchetypeKind::Point},
        {"residual about 1e-3, then about 3e-6: two steps", diag(1.0 - 1e-3, 0, 0, 0), 2, false,
         ArchetypeKind::Point},
        {"an idempotent, kept bit for bit", diag(1, 1, 0, 0), 0, true, ArchetypeKind::Line},
        // The projector has rows close to (1, 0.4, 0, 0) and three zero rows (below).
        {"the garbage of the check: six steps", kGarbage, 6, false, ArchetypeKind::Point},
        // The input's trace 1.4 gives a point, the stored projector's a line.
        {"the kind of the stored matrix, not of the input", diag(0.7, 0.7, 0, 0), 6, false, ArchetypeKind::Line},
        // An eigenvalue just above 1/2 leaves the basin's edge slowly: twenty
        // steps are not enough, and the twentieth result is stored untested.
        {"twenty steps, the last untested", diag(0.5 + 1e-5, 1, 0, 0), kStepLimit, false, ArchetypeKind::Line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PGL4 q = c.p;
        for (int k = 0; k < c.steps; ++k) {
            ASSERT_FALSE(vorn_idempotent::isIdempotent(q, W_EPS)) << "step " << k;
            q = vorn_idempotent::newtonIdempotentStep(q);
        }
        ASSERT_EQ(vorn_idempotent::isIdempotent(q, W_EPS), c.steps < kStepLimit);
        if (!c.exact) {
            ASSERT_FALSE(sameMatrix(q, vorn_idempotent::newtonIdempotentStep(q)));
        }
        const SafeArchetype a = SafeArchetype::fromAnyMatrix(c.p);
        EXPECT_TRUE(sameMatrix(q, a.projector()));
        EXPECT_EQ(a.kind(), c.kind);
    }
    const SafeArchetype garbage = SafeArchetype::fromAnyMatrix(kGarbage);
    const RowMajor4 limit = {{{1, 0.4, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}};
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            EXPECT_NEAR(garbage.projector().get(r, c), limit[r][c], 1e-6) << r << "," << c;
    // The residuals of the first row sit on both sides of 1e-6 by a margin, so a
    // tolerance ten times larger or smaller decides otherwise.
    EXPECT_LT(vorn_idempotent::residualNorm(diag(1 - 5e-7, 0, 0, 0).mul(diag(1 - 5e-7, 0, 0, 0)),
                                            diag(1 - 5e-7, 0, 0, 0)),
              W_EPS);
    EXPECT_GT(vorn_idempotent::residualNorm(diag(1 - 5e-7, 0, 0, 0).mul(diag(1 - 5e-7, 0, 0, 0)),
                                            diag(1 - 5e-7, 0, 0, 0)),
              W_EPS / 10);
}

TEST(SafeArchetype, FromAnyMatrixStoresAnOverflowedPurification) {
    // 2·I: the diagonal runs 2, −4, 176, ... and overflows; after seven steps every
    // entry is NaN, which the test passes, so that matrix is stored with kind Null.
    const SafeArchetype a = SafeArchetype::fromAnyMatrix(PGL4::identity().scale(2.0));
    for (double e : a.projector().data) EXPECT_TRUE(std::isnan(e));
    EXPECT_EQ(a.kind(), ArchetypeKind::Null);
    // 3·I: the diagonal runs 3, −27, 41553, ... with alternating signs until it
    // overflows to +∞, where the idempotency test stops the purification (an
    // infinite entry gives a NaN difference, which the test skips); the zeros
    // stay zeros. Stored as it is, with kind Null.
    const SafeArchetype b = SafeArchetype::fromAnyMatrix(PGL4::identity().scale(3.0));
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(sameMatrix(diag(inf, inf, inf, inf).data, b.projector().data));
    EXPECT_EQ(b.kind(), ArchetypeKind::Null);
}

TEST(SafeArchetype, ComplementComputesTheKindAnew) {
    const auto e0 = SafeArchetype::fromIdempotent(kE0, 1e-10);
    ASSERT_TRUE(e0);
    const SafeArchetype plane = e0->complement();
    EXPECT_TRUE(sameMatrix(diag(0, 1, 1, 1).data, plane.projector().data));
    EXPECT_EQ(plane.kind(), ArchetypeKind::Plane);
    EXPECT_TRUE(vorn_idempotent::isIdempotent(plane.projector(), std::numeric_limits<double>::denorm_min()));

    const auto identity = SafeArchetype::fromIdempotent(PGL4::identity(), 1e-10);
    ASSERT_TRUE(identity);
    const SafeArchetype null = identity->complement();
    EXPECT_TRUE(sameMatrix(PGL4::init({}).data, null.projector().data));
    EXPECT_EQ(null.kind(), ArchetypeKind::Null);
    const SafeArchetype back = null.complement();
    EXPECT_TRUE(sameMatrix(PGL4::identity().data, back.projector().data));
    EXPECT_EQ(back.kind(), ArchetypeKind::Identity);
}

// ---------------------------------------------------------------------------
// The module's checks

TEST(Checks, AllPassInTableOrder) {
    const std::string_view names[] = {
        "vorn_safety.test.Safety: NonZeroHomVec4 cannot be zero",
        "vorn_safety.test.Safety: NonZeroHomVec4 fromChecked rejects zero",
        "vorn_safety.test.Safety: NonZeroHomVec4 fromChecked accepts non-zero",
        "vorn_safety.test.Safety: NonZeroHomVec4 fromHomogeneous normalizes",
        "vorn_safety.test.Safety: NonZeroHomVec4 fromHomogeneous rejects zero",
        "vorn_safety.test.Safety: NonSingularPGL4 identity is non-singular",
        "vorn_safety.test.Safety: NonSingularPGL4 fromChecked rejects singular",
        "vorn_safety.test.Safety: NonSingularPGL4 product is non-singular",
        "vorn_safety.test.Safety: coordinate types cannot be confused",
        "vorn_safety.test.Safety: safeFSDistance never NaN",
        "vorn_safety.test.Safety: SafeArchetype from any matrix",
        "vorn_safety.test.Safety: SafeArchetype complement",
        "vorn_safety.test.Safety: VornPosition transform preserves non-zero",
    };
    const auto table = vorn_safety::checks();
    ASSERT_EQ(table.size(), std::size(names));
    vorn_runner::LeakCheckingAllocator& alloc = vorn_runner::checkAllocatorInstance();
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, names[i]) << "position " << i + 1;
        alloc.reset();
        const vorn_runner::CheckResult r = table[i].fn();
        EXPECT_TRUE(r.has_value()) << table[i].name << ": " << vorn_runner::errorName(r.error());
        EXPECT_EQ(alloc.heldBlocks(), 0u) << table[i].name;
        alloc.reset();
    }
}

}  // namespace
