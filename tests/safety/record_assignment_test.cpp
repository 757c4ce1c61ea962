// The guarded records are values: a whole record can be copied and assigned, so
// they can be updated in place and kept in sequences that are sorted and
// erased from, while no single field can be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "matrix_bits.hpp"
#include "vorn_safety.hpp"

namespace {

using vorn_idempotent::ArchetypeKind;
using vorn_kernel::PGL4;
using vorn_kernel::RowMajor4;
using vorn_safety::DetSign;
using vorn_safety::NonSingularPGL4;
using vorn_safety::NonZeroHomVec4;
using vorn_safety::SafeArchetype;
using vorn_safety::VornPosition;
using vorn_safety::VornVelocity;

using vorn_test::sameVec;

// Whether a caller can write a field through the name it reads it by: as a data
// member, or, for a scalar field, through what the accessor returns. (The
// accessors of record fields return copies, which the header pins.)
template <class T>
concept WritesX = requires(T& v) { v.x = 0.0; } || requires(T& v) { v.x() = 0.0; };
// Each concept accepts either form of write: through a public data member, or through a reference
// that the accessor returns.
template <class T>
concept WritesNormalized = requires(T& v) { v._normalized = true; } ||
                           requires(T& v) { v._normalized() = true; };
// Catches both replacing the whole stored point and writing one coordinate through it.
template <class T>
concept WritesPoint = requires(T& v, const NonZeroHomVec4& p) { v.point = p; } || requires(T& v) { v.point.x = 0.0; };
template <class T>
concept WritesData = requires(T& v) { v.data[0] = 0.0; };
template <class T>
concept WritesSign = requires(T& v) { v._det_sign = DetSign::positive; } ||
                     requires(T& v) { v._det_sign() = DetSign::positive; };
template <class T>
concept WritesKind = requires(T& v) { v.kind = ArchetypeKind::Point; } ||
                     requires(T& v) { v.kind() = ArchetypeKind::Point; };
template <class T>
concept WritesProjector = requires(T& v, const PGL4& m) { v.projector = m; } ||
                          requires(T& v) { v.projector.data[0] = 0.0; };

// Each guarded record must refuse every form of write. If a header exposes one of these fields, or
// an accessor returns a writable reference, the build stops here rather than at run time.
static_assert(!WritesX<NonZeroHomVec4> && !WritesNormalized<NonZeroHomVec4>);
static_assert(!WritesX<VornVelocity>);
static_assert(!WritesPoint<VornPosition>);
static_assert(!WritesData<NonSingularPGL4> && !WritesSign<NonSingularPGL4>);
static_assert(!WritesKind<SafeArchetype> && !WritesProjector<SafeArchetype>);
// The concepts can say yes: the kernel's plain records are writable.
static_assert(WritesX<vorn_kernel::HomVec4> && WritesData<PGL4>);

// Row-major diagonal: doubles x, y and z and keeps w at 1.
constexpr RowMajor4 kDiag2221 = {{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}}};

// Two applications take (1, 2, 3, 1) to (2, 4, 6, 1) and then to (4, 8, 12, 1). Whole-record
// assignment is the only way to move a position.
TEST(RecordAssignment, PositionIsReplacedByItsTransform) {
    const NonSingularPGL4 m = NonSingularPGL4::fromComptime(kDiag2221);
    VornPosition pos = VornPosition::fromCartesian(1, 2, 3);
    pos = pos.transform(m);
    pos = pos.transform(m);
    EXPECT_TRUE(sameVec(vorn_kernel::HomVec4{4.0, 8.0, 12.0, 1.0}, pos.point().asHomVec4()));
    // Neither fromCartesian nor a transform marks the point as normalized.
    EXPECT_FALSE(pos.point()._normalized());
}

// The sign is part of the record, so it must travel with the matrix on assignment rather than keep
// the old record's value.
TEST(RecordAssignment, AssignedMatrixTakesTheOtherSign) {
    // pglScale(-1, 1, 1) has determinant -1, well clear of W_EPS, so it is accepted with sign
    // negative.
    const auto negative = NonSingularPGL4::fromChecked(vorn_kernel::pglScale(-1, 1, 1), vorn_kernel::W_EPS);
    ASSERT_TRUE(negative.has_value());
    NonSingularPGL4 m = NonSingularPGL4::identity();
    EXPECT_EQ(m._det_sign(), DetSign::positive);
    m = *negative;
    EXPECT_EQ(m._det_sign(), DetSign::negative);
    EXPECT_EQ(m.data(), vorn_kernel::pglScale(-1, 1, 1).data);
    // Negative times negative gives positive. The entries come back exactly to the identity's
    // because (-1)·(-1) is exactly 1.
    m = m.mul(*negative);
    EXPECT_EQ(m._det_sign(), DetSign::positive);
    EXPECT_EQ(m.data(), PGL4::identity().data);
}

TEST(RecordAssignment, PointsAreSortedAndErased) {
    std::vector<NonZeroHomVec4> points;
    for (const double x : {3.0, -1.0, 2.0, 0.5}) points.push_back(NonZeroHomVec4::fromCartesian(x, 0, 0));
    // Sorting moves elements by assignment, so it compiles only because whole records stay
    // assignable.
    std::sort(points.begin(), points.end(),
              [](const NonZeroHomVec4& a, const NonZeroHomVec4& b) { return a.x() < b.x(); });
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0].x(), -1.0);
    EXPECT_EQ(points[1].x(), 0.5);
    EXPECT_EQ(points[2].x(), 2.0);
    EXPECT_EQ(points[3].x(), 3.0);
    // Drops 3.0 and 2.0; the survivors keep their sorted order.
    std::erase_if(points, [](const NonZeroHomVec4& p) { return p.x() > 1.0; });
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].x(), -1.0);
    EXPECT_EQ(points[1].x(), 0.5);
}

TEST(RecordAssignment, ArchetypesAndVelocitiesAreErased) {
    // Exactly idempotent and of rank 1, so fromAnyMatrix stores it unchanged with kind Point.
    const PGL4 point = PGL4::fromRowMajor({{{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}});
    const SafeArchetype a = SafeArchetype::fromAnyMatrix(point);
    // The complement of a point is the plane diag(0, 1, 1, 1).
    std::vector<SafeArchetype> archetypes = {a, a.complement(), a};
    // Erasing the front shifts the rest by assignment, leaving plane, point.
    archetypes.erase(archetypes.begin());
    ASSERT_EQ(archetypes.size(), 2u);
    EXPECT_EQ(archetypes[0].kind(), ArchetypeKind::Plane);
    EXPECT_EQ(archetypes[1].kind(), ArchetypeKind::Point);
    // Assignment replaces the kind and the projector together, never one without the other.
    archetypes[0] = archetypes[1];
    EXPECT_EQ(archetypes[0].kind(), ArchetypeKind::Point);
    EXPECT_EQ(archetypes[0].projector().data, point.data);

    const VornPosition pos = VornPosition::fromCartesian(1, 0, 0);
    // The point is (1, 0, 0, 1). For (1, 0, 0, 0), d = 1 and the result is (0, 0, 0, -1). (0, 1,
    // 0, 0) is orthogonal and stays unchanged, so after erasing, y is 1.
    std::vector<VornVelocity> velocities = {VornVelocity::tangentTo(pos, 1, 0, 0, 0),
                                            VornVelocity::tangentTo(pos, 0, 1, 0, 0)};
    velocities.erase(velocities.begin());
    ASSERT_EQ(velocities.size(), 1u);
    EXPECT_EQ(velocities[0].y(), 1.0);
}

}  // namespace
