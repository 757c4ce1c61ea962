// Value types that carry a numerical guarantee: a point that is never the zero
// vector, a matrix that is never singular and knows the sign of its determinant
// where it was established, positions and velocities that cannot be mixed up, a
// distance that is never NaN, and a projector that travels with its kind.
//
// Each guarded type has a private constructor reached only by its own named
// operations, which establish the guarantee, and private fields that every
// caller reads through accessors of the same names (`v.x()`, `m._det_sign()`)
// and nobody writes. A copy of a valid value keeps its guarantee, so whole values
// may be copied and assigned (`pos = pos.transform(m)`, sorting a sequence of
// them); one field alone can never be written, and no guarded type has a default
// constructor. All records are trivially copyable, which is also a way around
// the named operations: see the limits stated at the end of this file.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "vorn/errors.hpp"
#include "vorn/run.hpp"
#include "vorn_idempotent.hpp"
#include "vorn_kernel.hpp"

namespace vorn_safety {

using vorn_idempotent::ArchetypeKind;
using vorn_kernel::HomVec4;
using vorn_kernel::PGL4;
using vorn_runner::Result;

// ---------------------------------------------------------------------------
// Sign of a determinant, or `unknown` where it was not established.
enum class DetSign : std::uint8_t { positive = 0, negative = 1, unknown = 2 };

// Invariant: the determinant of `data` is not zero, as far as the operation that
// made the record establishes it: `identity` (determinant 1), `fromChecked` (a run
// time test), `fromComptime` (a test of the literal when the program is built) or
// `mul` (product of two such matrices, not tested: a product whose entries
// underflow, overflow or cancel can have a zero or NaN determinant, and it keeps
// the product of the two signs). `_det_sign` is `positive` or `negative` only
// where the sign was established. Storage is column-major as in PGL4.
struct NonSingularPGL4 {
    // The identity, sign `positive`.
    [[nodiscard]] static constexpr NonSingularPGL4 identity() noexcept {
        return NonSingularPGL4(PGL4::identity().data, DetSign::positive);
    }
    // SingularMatrix when |det| < tol, and whatever the tolerance when the
    // determinant is zero or NaN; else the entries unchanged with the sign of the
    // determinant.
    [[nodiscard]] static Result<NonSingularPGL4> fromChecked(const PGL4& m, double tol) noexcept;
    // A row-major literal known when the program is built; a singular literal
    // fails the build. At run time only the transposition; sign `unknown`.
    [[nodiscard]] static constexpr NonSingularPGL4 fromComptime(const vorn_kernel::NonSingularLiteral& m) noexcept {
        return fromRowMajor(m.rows());
    }
    // a·b, `a` (this) on the left; the sign is the product of the two signs, and
    // `unknown` absorbs.
    [[nodiscard]] NonSingularPGL4 mul(const NonSingularPGL4& b) const noexcept;
    // The plain kernel matrix; the sign is dropped.
    [[nodiscard]] constexpr PGL4 asPGL4() const noexcept { return PGL4{data_}; }

    // The fields, read-only.
    [[nodiscard]] constexpr std::array<double, 16> data() const noexcept { return data_; }
    [[nodiscard]] constexpr DetSign _det_sign() const noexcept { return det_sign_; }

private:
    constexpr NonSingularPGL4(const std::array<double, 16>& d, DetSign s) noexcept : data_(d), det_sign_(s) {}
    // The kernel's transposition of m[row][col] into storage, sign `unknown`. It
    // tests nothing, so only the literal constructor above may use it.
    [[nodiscard]] static constexpr NonSingularPGL4 fromRowMajor(const vorn_kernel::RowMajor4& m) noexcept {
        return NonSingularPGL4(PGL4::fromRowMajor(m).data, DetSign::unknown);
    }

    std::array<double, 16> data_;
    DetSign det_sign_;
};

// ---------------------------------------------------------------------------
// Invariant: the four components are not all zero. Established by a sum of
// squares not below 1e-30 (`fromChecked`), a norm not below 1e-15
// (`fromHomogeneous`), w = 1 (`fromCartesian`) or the image under a non-singular
// matrix (`applyPGL`, not tested: a product that underflows or cancels can be the
// zero vector). NaN and infinite components are not excluded.
// `_normalized` is true only for a record made by `fromHomogeneous`.
struct NonZeroHomVec4 {
    // (x, y, z, 1); never fails.
    [[nodiscard]] static constexpr NonZeroHomVec4 fromCartesian(double X, double Y, double Z) noexcept {
        return NonZeroHomVec4(X, Y, Z, 1.0, false);
    }
    // ZeroVector when ((x*x + y*y) + z*z) + w*w < 1e-30; else the components unchanged.
    [[nodiscard]] static Result<NonZeroHomVec4> fromChecked(double X, double Y, double Z, double W) noexcept;
    // ZeroVector when the norm is below 1e-15; else the components divided by
    // their norm. A vector whose norm overflows is scaled down by its largest
    // component first, so that it is not stored as zeros.
    [[nodiscard]] static Result<NonZeroHomVec4> fromHomogeneous(double X, double Y, double Z, double W) noexcept;
    [[nodiscard]] constexpr HomVec4 asHomVec4() const noexcept { return HomVec4::init(x_, y_, z_, w_); }
    // m times this vector; the result is not tested.
    [[nodiscard]] NonZeroHomVec4 applyPGL(const NonSingularPGL4& m) const noexcept;

    // The fields, read-only.
    [[nodiscard]] constexpr double x() const noexcept { return x_; }
    [[nodiscard]] constexpr double y() const noexcept { return y_; }
    [[nodiscard]] constexpr double z() const noexcept { return z_; }
    [[nodiscard]] constexpr double w() const noexcept { return w_; }
    [[nodiscard]] constexpr bool _normalized() const noexcept { return normalized_; }

private:
    constexpr NonZeroHomVec4(double X, double Y, double Z, double W, bool normalized) noexcept
        : x_(X), y_(Y), z_(Z), w_(W), normalized_(normalized) {}

    double x_;
    double y_;
    double z_;
    double w_;
    bool normalized_;
};

// ---------------------------------------------------------------------------
// A position: always a non-zero homogeneous point (the invariant of `point`).
struct VornPosition {
    [[nodiscard]] static constexpr VornPosition fromCartesian(double x, double y, double z) noexcept {
        return VornPosition(NonZeroHomVec4::fromCartesian(x, y, z));
    }
    [[nodiscard]] VornPosition transform(const NonSingularPGL4& m) const noexcept {
        return VornPosition(point_.applyPGL(m));
    }

    // The field, read-only.
    [[nodiscard]] constexpr NonZeroHomVec4 point() const noexcept { return point_; }

private:
    explicit constexpr VornPosition(NonZeroHomVec4 p) noexcept : point_(p) {}

    NonZeroHomVec4 point_;
};

// A velocity: four components, no invariant, a type of its own that nothing
// converts to or from. Made only by `tangentTo`.
struct VornVelocity {
    // v − (v·p)·p with p the stored (not normalised) point of `pos`; orthogonal
    // to p only when v·p = 0 or |p| = 1.
    [[nodiscard]] static VornVelocity tangentTo(const VornPosition& pos, double vx, double vy, double vz,
                                                double vw) noexcept;

    // The fields, read-only.
    [[nodiscard]] constexpr double x() const noexcept { return x_; }
    [[nodiscard]] constexpr double y() const noexcept { return y_; }
    [[nodiscard]] constexpr double z() const noexcept { return z_; }
    [[nodiscard]] constexpr double w() const noexcept { return w_; }

private:
    constexpr VornVelocity(double X, double Y, double Z, double W) noexcept : x_(X), y_(Y), z_(Z), w_(W) {}

    double x_;
    double y_;
    double z_;
    double w_;
};

// ---------------------------------------------------------------------------
// Distances.

// The largest value that `isValidFSDistance` accepts: the double nearest π/2
// plus 1e-10, above every value that `safeFSDistance` returns.
inline constexpr double FS_DISTANCE_BOUND = std::numbers::pi / 2.0 + 1e-10;

// Fubini–Study distance in [0, π/2], never NaN: 0 when either norm is below
// 1e-15, and a NaN cosine counts as 1.
[[nodiscard]] double safeFSDistance(HomVec4 a, HomVec4 b) noexcept;

// False for NaN, ±∞, values below 0 and values above FS_DISTANCE_BOUND.
[[nodiscard]] constexpr bool isValidFSDistance(double d) noexcept {
    if (d != d) return false;
    if (d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity()) return false;
    if (d < 0.0) return false;
    if (d > FS_DISTANCE_BOUND) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Invariant: `kind` is `classifyArchetype` of `projector`, computed from the
// stored matrix itself. `projector` is idempotent as far as its constructor
// ensures: `fromIdempotent` by the test at the caller's tolerance,
// `fromAnyMatrix` by the test at W_EPS or else at most 20 purification steps
// (not tested again), `complement` by construction.
struct SafeArchetype {
    // NotIdempotent unless isIdempotent(p, tol); else p unchanged.
    [[nodiscard]] static Result<SafeArchetype> fromIdempotent(const PGL4& p, double tol) noexcept;
    // p itself when idempotent at W_EPS, else projectToIdempotent(p, 20, W_EPS).
    [[nodiscard]] static SafeArchetype fromAnyMatrix(const PGL4& p) noexcept;
    // I − projector, its kind computed anew.
    [[nodiscard]] SafeArchetype complement() const noexcept;

    // The fields, read-only.
    [[nodiscard]] constexpr PGL4 projector() const noexcept { return projector_; }
    [[nodiscard]] constexpr ArchetypeKind kind() const noexcept { return kind_; }

private:
    explicit SafeArchetype(const PGL4& p) noexcept;

    PGL4 projector_;
    ArchetypeKind kind_;
};

// ---------------------------------------------------------------------------
// What the types keep: no default values, no constructor but the named
// operations, whole values assignable but no field writable, and positions,
// velocities and kernel vectors apart. What they do not keep:
// - The records are trivially copyable, so `std::bit_cast` or `memcpy` makes one
//   from any bytes without its test (a zero `NonZeroHomVec4`, a `NonSingularPGL4`
//   of zeros). The build-time literal, `vorn_kernel::NonSingularLiteral`, is
//   not trivially copyable, so `std::bit_cast` cannot make one.
// - `NonSingularPGL4::mul` and `NonZeroHomVec4::applyPGL` do not test their
//   results, so a product that underflows or cancels breaks the invariant: the
//   square of diag(1e-170, 1e52, 1e52, 1e52), which `fromChecked` accepts at
//   tolerance 1e-15, has entry (0, 0) = 0 and a NaN determinant, and keeps the
//   sign `positive`.
static_assert(!std::is_default_constructible_v<NonSingularPGL4>);
static_assert(!std::is_default_constructible_v<NonZeroHomVec4>);
static_assert(!std::is_default_constructible_v<VornPosition>);
static_assert(!std::is_default_constructible_v<VornVelocity>);
static_assert(!std::is_default_constructible_v<SafeArchetype>);
static_assert(!std::is_constructible_v<NonZeroHomVec4, double, double, double, double, bool>);
static_assert(!std::is_constructible_v<NonZeroHomVec4, HomVec4>);
static_assert(!std::is_constructible_v<NonSingularPGL4, std::array<double, 16>, DetSign>);
static_assert(!std::is_constructible_v<NonSingularPGL4, PGL4>);
static_assert(!std::is_constructible_v<VornPosition, NonZeroHomVec4>);
static_assert(!std::is_constructible_v<VornVelocity, double, double, double, double>);
static_assert(!std::is_constructible_v<SafeArchetype, PGL4>);
static_assert(!std::is_convertible_v<VornVelocity, VornPosition>);
static_assert(!std::is_convertible_v<VornPosition, VornVelocity>);
static_assert(!std::is_constructible_v<VornPosition, VornVelocity>);
static_assert(!std::is_constructible_v<VornVelocity, VornPosition>);
static_assert(!std::is_convertible_v<VornVelocity, HomVec4>);
static_assert(!std::is_convertible_v<HomVec4, VornVelocity>);
static_assert(!std::is_convertible_v<VornPosition, HomVec4>);
static_assert(!std::is_convertible_v<HomVec4, VornPosition>);
static_assert(!std::is_convertible_v<VornVelocity, NonZeroHomVec4>);
static_assert(!std::is_convertible_v<NonZeroHomVec4, VornVelocity>);
static_assert(!std::is_convertible_v<NonZeroHomVec4, HomVec4>);
static_assert(!std::is_convertible_v<NonSingularPGL4, PGL4>);
static_assert(std::is_copy_assignable_v<NonSingularPGL4> && std::is_copy_assignable_v<NonZeroHomVec4> &&
              std::is_copy_assignable_v<VornPosition> && std::is_copy_assignable_v<VornVelocity> &&
              std::is_copy_assignable_v<SafeArchetype>);
// Every accessor gives a copy, never a reference through which a field could
// be written.
static_assert(!std::is_reference_v<decltype(std::declval<const NonSingularPGL4&>().data())> &&
              !std::is_reference_v<decltype(std::declval<const NonSingularPGL4&>()._det_sign())>);
static_assert(!std::is_reference_v<decltype(std::declval<const NonZeroHomVec4&>().x())> &&
              !std::is_reference_v<decltype(std::declval<const NonZeroHomVec4&>().y())> &&
              !std::is_reference_v<decltype(std::declval<const NonZeroHomVec4&>().z())> &&
              !std::is_reference_v<decltype(std::declval<const NonZeroHomVec4&>().w())> &&
              !std::is_reference_v<decltype(std::declval<const NonZeroHomVec4&>()._normalized())>);
static_assert(!std::is_reference_v<decltype(std::declval<const VornPosition&>().point())>);
static_assert(!std::is_reference_v<decltype(std::declval<const VornVelocity&>().x())> &&
              !std::is_reference_v<decltype(std::declval<const VornVelocity&>().y())> &&
              !std::is_reference_v<decltype(std::declval<const VornVelocity&>().z())> &&
              !std::is_reference_v<decltype(std::declval<const VornVelocity&>().w())>);
static_assert(!std::is_reference_v<decltype(std::declval<const SafeArchetype&>().projector())> &&
              !std::is_reference_v<decltype(std::declval<const SafeArchetype&>().kind())>);
static_assert(std::is_trivially_copyable_v<NonSingularPGL4> && std::is_trivially_copyable_v<NonZeroHomVec4> &&
              std::is_trivially_copyable_v<VornPosition> && std::is_trivially_copyable_v<VornVelocity> &&
              std::is_trivially_copyable_v<SafeArchetype>);
static_assert(sizeof(DetSign) == 1);

// ---------------------------------------------------------------------------
// Text of a record in the "found {any}" part of expectError's message.

// "positive", "negative" or "unknown".
[[nodiscard]] std::string_view detSignName(DetSign s) noexcept;
// vorn_safety.NonZeroHomVec4{ .x = 1, .y = 0, .z = 0, .w = 0, ._normalized = false }
[[nodiscard]] std::string describe(const NonZeroHomVec4& v);
// vorn_safety.NonSingularPGL4{ .data = { ... }, ._det_sign = vorn_safety.DetSign.negative }
[[nodiscard]] std::string describe(const NonSingularPGL4& m);

// The module's checks in table order.
[[nodiscard]] std::span<const vorn_runner::Check> checks() noexcept;

}  // namespace vorn_safety
