/*
 * Implements the safety module's checked wrappers over the projective kernel. Checked constructors
 * return a Result carrying an Error (singular matrix, zero vector, non-idempotent matrix) instead
 * of an invalid value, and the operations on the wrappers keep their guarantees. NonSingularPGL4
 * carries a determinant sign next to its entries: the determinant sets it when a matrix is
 * checked, and a table combines the signs on products. NonZeroHomVec4 stores a flag saying whether
 * its components were normalized, SafeArchetype classifies its projector when it is built, and the
 * checks at the end are listed in kChecks and handed out by checks().
 */
#include "vorn_safety.hpp"

#include <cmath>

#include "vorn/expect.hpp"
#include "vorn/fatal.hpp"
#include "vorn_kernel_internal.hpp"

namespace vorn_safety {

using vorn_runner::Error;

// ---------------------------------------------------------------------------
// NonSingularPGL4

Result<NonSingularPGL4> NonSingularPGL4::fromChecked(const PGL4& m, double tol) noexcept {
    // The kernel's cofactor determinant, so its bits match PGL4::det everywhere else.
    const double d = m.det();
    const double magnitude = std::fabs(d);
    // A NaN magnitude compares false here and falls through to the next test, as does 0 when tol
    // is 0 or negative.
    if (magnitude < tol) return vorn::unexpected(Error::SingularMatrix);
    // A zero or NaN determinant establishes neither the guarantee nor a sign,
    // whatever tolerance the caller passed.
    if (!(magnitude > 0.0)) return vorn::unexpected(Error::SingularMatrix);
    // d is non-zero and not NaN here, so exactly one of the two signs applies.
    return NonSingularPGL4(m.data, d > 0.0 ? DetSign::positive : DetSign::negative);
}

NonSingularPGL4 NonSingularPGL4::mul(const NonSingularPGL4& b) const noexcept {
    // Rows: the sign of the left factor; columns: the sign of the right one.
    constexpr DetSign kSignProduct[3][3] = {
        {DetSign::positive, DetSign::negative, DetSign::unknown},
        {DetSign::negative, DetSign::positive, DetSign::unknown},
        {DetSign::unknown, DetSign::unknown, DetSign::unknown},
    };
    // The table is indexed by the enum's underlying values, laid out in the order positive,
    // negative, unknown; checkIndex keeps any other value from reading past the three rows or
    // columns.
    const auto row = static_cast<std::size_t>(det_sign_);
    const auto col = static_cast<std::size_t>(b.det_sign_);
    vorn_runner::checkIndex(row, 3);
    vorn_runner::checkIndex(col, 3);
    // The product's determinant is never recomputed; its sign comes only from the table, e.g.
    // positive times negative gives negative, and unknown on either side gives unknown.
    const PGL4 product = asPGL4().mul(b.asPGL4());
    return NonSingularPGL4(product.data, kSignProduct[row][col]);
}

// ---------------------------------------------------------------------------
// NonZeroHomVec4, VornVelocity

Result<NonZeroHomVec4> NonZeroHomVec4::fromChecked(double X, double Y, double Z, double W) noexcept {
    // Squared norm without a square root; comparing it with 1e-30 is the same test as a norm below
    // 1e-15.
    const double norm_sq = ((X * X + Y * Y) + Z * Z) + W * W;
    if (norm_sq < 1e-30) return vorn::unexpected(Error::ZeroVector);  // 1e-30: the square of 1e-15
    // Stored exactly as given, not normalized, so (1, 0, 0, 0) keeps x = 1.
    return NonZeroHomVec4(X, Y, Z, W, false);
}

Result<NonZeroHomVec4> NonZeroHomVec4::fromHomogeneous(double X, double Y, double Z, double W) noexcept {
    const HomVec4 v = HomVec4::init(X, Y, Z, W);
    const double n = v.norm();
    // A NaN norm passes this test, since the comparison is false, and goes on to normalize.
    if (n < 1e-15) return vorn::unexpected(Error::ZeroVector);  // a norm below 1e-15 counts as zero
    // Example: X = 1e200 gives X*X = inf, so the norm is infinite although every component is
    // finite.
    const bool overflowed = n == std::numeric_limits<double>::infinity() && std::isfinite(X) &&
                            std::isfinite(Y) && std::isfinite(Z) && std::isfinite(W);
    if (!overflowed) {
        const HomVec4 normalized = v.normalize();
        return NonZeroHomVec4(normalized.x, normalized.y, normalized.z, normalized.w, true);
    }
    // The sum of squares overflowed although every component is finite: dividing
    // by the infinite norm would store zeros. Scaling by the largest magnitude (a
    // finite, non-zero value) first brings the norm into [1, 2].
    const double s = std::fmax(std::fmax(std::fabs(X), std::fabs(Y)), std::fmax(std::fabs(Z), std::fabs(W)));
    // Example: (1e200, 0, 0, 1e200) gives s = 1e200 and the scaled point (1, 0, 0, 1) with norm
    // sqrt 2, which normalizes to about (0.7071, 0, 0, 0.7071).
    const HomVec4 normalized = HomVec4::init(X / s, Y / s, Z / s, W / s).normalize();
    return NonZeroHomVec4(normalized.x, normalized.y, normalized.z, normalized.w, true);
}

NonZeroHomVec4 NonZeroHomVec4::applyPGL(const NonSingularPGL4& m) const noexcept {
    // The image is stored as the matrix product leaves it, not normalized, so the flag is false.
    const HomVec4 r = m.asPGL4().apply(asHomVec4());
    return NonZeroHomVec4(r.x, r.y, r.z, r.w, false);
}

VornVelocity VornVelocity::tangentTo(const VornPosition& pos, double vx, double vy, double vz, double vw) noexcept {
    const HomVec4 p = pos.point().asHomVec4();
    const HomVec4 v = HomVec4::init(vx, vy, vz, vw);
    // v minus (v.p) p removes the component of v along p, and the result is orthogonal to p when p
    // has unit norm. Example: p = (1, 0, 0, 0) and v = (2, 3, 0, 0) give d = 2 and the velocity
    // (0, 3, 0, 0).
    const double d = v.dot(p);
    const double dx = d * p.x;
    const double dy = d * p.y;
    const double dz = d * p.z;
    const double dw = d * p.w;
    return VornVelocity(vx - dx, vy - dy, vz - dz, vw - dw);
}

// ---------------------------------------------------------------------------
// Distances

double safeFSDistance(HomVec4 a, HomVec4 b) noexcept {
    // The kernel's cosine, already bounded above (a NaN quotient counts as 1, a
    // near-zero norm gives 1 and so the distance +0.0), then bounded below.
    const double upper = vorn_kernel::internal::fsCosine(a, b);
    // With the cosine in [0, 1], acos gives a distance in [0, pi/2].
    const double cos_theta = upper > 0.0 ? upper : 0.0;
    return std::acos(cos_theta);
}

// ---------------------------------------------------------------------------
// SafeArchetype

SafeArchetype::SafeArchetype(const PGL4& p) noexcept : projector_(p), kind_(vorn_idempotent::classifyArchetype(p)) {}

Result<SafeArchetype> SafeArchetype::fromIdempotent(const PGL4& p, double tol) noexcept {
    // The caller's tolerance decides acceptance; the private constructor then classifies the
    // accepted projector.
    if (!vorn_idempotent::isIdempotent(p, tol)) return vorn::unexpected(Error::NotIdempotent);
    return SafeArchetype(p);
}

SafeArchetype SafeArchetype::fromAnyMatrix(const PGL4& p) noexcept {
    // A matrix already idempotent within W_EPS is kept as it is; any other matrix is replaced by
    // projectToIdempotent's result, so this path never returns an error.
    if (vorn_idempotent::isIdempotent(p, vorn_kernel::W_EPS)) return SafeArchetype(p);
    return SafeArchetype(vorn_idempotent::projectToIdempotent(p, 20, vorn_kernel::W_EPS));
}

SafeArchetype SafeArchetype::complement() const noexcept {
    // The complement goes through the same constructor, so it gets a classification of its own.
    return SafeArchetype(vorn_idempotent::complement(projector_));
}

// ---------------------------------------------------------------------------
// Text of records

std::string_view detSignName(DetSign s) noexcept {
    // All three enumerators return here; any other stored value reaches unreachable.
    switch (s) {
        case DetSign::positive: return "positive";
        case DetSign::negative: return "negative";
        case DetSign::unknown: return "unknown";
    }
    vorn_runner::unreachable();
}

std::string describe(const NonZeroHomVec4& v) {
    return vorn_runner::RecordText("vorn_safety.NonZeroHomVec4")
        .field("x", v.x())
        .field("y", v.y())
        .field("z", v.z())
        .field("w", v.w())
        .field("_normalized", v._normalized())
        .str();
}

std::string describe(const NonSingularPGL4& m) {
    // A named copy gives the span storage that lives until the record text is finished.
    const std::array<double, 16> data = m.data();
    return vorn_runner::RecordText("vorn_safety.NonSingularPGL4")
        .field("data", std::span<const double>(data))
        .fieldText("_det_sign", vorn_runner::enumText("vorn_safety.DetSign", detSignName(m._det_sign())))
        .str();
}

// ---------------------------------------------------------------------------
// Checks, in table order.

namespace {

using vorn_runner::CheckResult;
using vorn_runner::expect;
using vorn_runner::expectApproxEqAbs;
using vorn_runner::expectError;

CheckResult checkNonZeroCannotBeZero() {
    // Even the Cartesian origin must give a point whose norm is near 1 or more.
    const NonZeroHomVec4 v = NonZeroHomVec4::fromCartesian(0, 0, 0);
    VORN_TRY(expect(v.asHomVec4().norm() >= 0.999));
    return {};
}

CheckResult checkFromCheckedRejectsZero() {
    const auto result = NonZeroHomVec4::fromChecked(0, 0, 0, 0);
    VORN_TRY(expectError(Error::ZeroVector, result));
    return {};
}

CheckResult checkFromCheckedAcceptsNonZero() {
    const auto result = NonZeroHomVec4::fromChecked(1, 0, 0, 0);
    // On an error, VORN_TRY returns that error from the check before the value is read.
    VORN_TRY(result);
    VORN_TRY(expectApproxEqAbs(result->x(), 1.0, 1e-10));
    return {};
}

CheckResult checkFromHomogeneousNormalizes() {
    const auto p = NonZeroHomVec4::fromHomogeneous(3, 0, 0, 4);
    VORN_TRY(p);
    VORN_TRY(expectApproxEqAbs(p->asHomVec4().norm(), 1.0, 1e-10));
    return {};
}

CheckResult checkFromHomogeneousRejectsZero() {
    const auto result = NonZeroHomVec4::fromHomogeneous(0, 0, 0, 0);
    VORN_TRY(expectError(Error::ZeroVector, result));
    return {};
}

CheckResult checkIdentityNonSingular() {
    const NonSingularPGL4 I = NonSingularPGL4::identity();
    VORN_TRY(expectApproxEqAbs(I.asPGL4().det(), 1.0, 1e-10));
    return {};
}

CheckResult checkFromCheckedRejectsSingular() {
    // The all-zero matrix has determinant 0, below W_EPS.
    const PGL4 singular = PGL4::init({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const auto result = NonSingularPGL4::fromChecked(singular, vorn_kernel::W_EPS);
    VORN_TRY(expectError(Error::SingularMatrix, result));
    return {};
}

CheckResult checkProductNonSingular() {
    // Literals tested when the program is built; diag(2,1,1,1) times diag(1,3,1,1) has determinant
    // 6, and both signs are positive.
    const NonSingularPGL4 A = NonSingularPGL4::fromComptime({{{{2, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}});
    const NonSingularPGL4 B = NonSingularPGL4::fromComptime({{{{1, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}});
    const NonSingularPGL4 AB = A.mul(B);
    VORN_TRY(expectApproxEqAbs(std::fabs(AB.asPGL4().det()), 6.0, vorn_kernel::W_EPS));
    return {};
}

CheckResult checkCoordinateTypes() {
    const VornPosition pos = VornPosition::fromCartesian(1, 0, 0);
    const VornVelocity vel = VornVelocity::tangentTo(pos, 0, 1, 0, 0);
    const HomVec4 p = pos.point().asHomVec4();
    // A velocity has no dot product of its own: the check forms it from the fields.
    const double inner = ((p.x * vel.x() + p.y * vel.y()) + p.z * vel.z()) + p.w * vel.w();
    VORN_TRY(expectApproxEqAbs(inner, 0.0, 1e-10));
    return {};
}

CheckResult checkSafeDistanceNeverNaN() {
    const HomVec4 a = HomVec4::init(1, 0, 0, 0);
    const HomVec4 b = HomVec4::init(0, 1, 0, 0);
    const double d = safeFSDistance(a, b);
    VORN_TRY(expect(isValidFSDistance(d)));
    // Orthogonal points have cosine 0 and distance pi/2; a zero vector makes fsCosine give 1, so
    // the distance is 0.
    VORN_TRY(expectApproxEqAbs(d, 1.5707963267948966, 1e-10));
    const HomVec4 zero = HomVec4::init(0, 0, 0, 0);
    const double d_zero = safeFSDistance(zero, b);
    VORN_TRY(expect(isValidFSDistance(d_zero)));
    VORN_TRY(expectApproxEqAbs(d_zero, 0.0, 1e-10));
    return {};
}

CheckResult checkArchetypeFromAnyMatrix() {
    // Not idempotent (0.8 squared is not 0.8), so fromAnyMatrix takes the projection path; the
    // result is then tested at the looser tolerance 0.001.
    const PGL4 garbage =
        PGL4::fromRowMajor({{{0.8, 0.2, 0, 0}, {0, 0.3, 0, 0}, {0, 0, 0.1, 0}, {0, 0, 0, 0.1}}});
    const SafeArchetype archetype = SafeArchetype::fromAnyMatrix(garbage);
    VORN_TRY(expect(vorn_idempotent::isIdempotent(archetype.projector(), 0.001)));
    return {};
}

CheckResult checkArchetypeComplement() {
    // diag(1,0,0,0) squares to itself exactly, so fromIdempotent accepts it at 1e-10.
    const PGL4 p = PGL4::fromRowMajor({{{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}});
    const auto archetype = SafeArchetype::fromIdempotent(p, 1e-10);
    VORN_TRY(archetype);
    const SafeArchetype comp = archetype->complement();
    VORN_TRY(expect(vorn_idempotent::isIdempotent(comp.projector(), 1e-8)));
    return {};
}

CheckResult checkTransformPreservesNonZero() {
    const VornPosition pos = VornPosition::fromCartesian(1, 2, 3);
    // Scales x, y and z by 2 and leaves w; its determinant is 8.
    const NonSingularPGL4 M = NonSingularPGL4::fromComptime({{{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}}}});
    const VornPosition moved = pos.transform(M);
    VORN_TRY(expect(moved.point().asHomVec4().norm() > 0.5));
    return {};
}

// The order of this table is the order that checks() hands out.
constexpr vorn_runner::Check kChecks[] = {
    {"vorn_safety.test.Safety: NonZeroHomVec4 cannot be zero", &checkNonZeroCannotBeZero},
    {"vorn_safety.test.Safety: NonZeroHomVec4 fromChecked rejects zero", &checkFromCheckedRejectsZero},
    {"vorn_safety.test.Safety: NonZeroHomVec4 fromChecked accepts non-zero", &checkFromCheckedAcceptsNonZero},
    {"vorn_safety.test.Safety: NonZeroHomVec4 fromHomogeneous normalizes", &checkFromHomogeneousNormalizes},
    {"vorn_safety.test.Safety: NonZeroHomVec4 fromHomogeneous rejects zero", &checkFromHomogeneousRejectsZero},
    {"vorn_safety.test.Safety: NonSingularPGL4 identity is non-singular", &checkIdentityNonSingular},
    {"vorn_safety.test.Safety: NonSingularPGL4 fromChecked rejects singular", &checkFromCheckedRejectsSingular},
    {"vorn_safety.test.Safety: NonSingularPGL4 product is non-singular", &checkProductNonSingular},
    {"vorn_safety.test.Safety: coordinate types cannot be confused", &checkCoordinateTypes},
    {"vorn_safety.test.Safety: safeFSDistance never NaN", &checkSafeDistanceNeverNaN},
    {"vorn_safety.test.Safety: SafeArchetype from any matrix", &checkArchetypeFromAnyMatrix},
    {"vorn_safety.test.Safety: SafeArchetype complement", &checkArchetypeComplement},
    {"vorn_safety.test.Safety: VornPosition transform preserves non-zero", &checkTransformPreservesNonZero},
};

}  // namespace

std::span<const vorn_runner::Check> checks() noexcept { return kChecks; }

}  // namespace vorn_safety
