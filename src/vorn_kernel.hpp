// Projective kernel: homogeneous points of real projective 3-space, 4x4
// projective matrices, the Fubini-Study distance and small scalar kernels.
//
// Every value is a plain record of doubles passed by value; nothing allocates and
// nothing keeps state. The order of the floating-point operations of each
// function is part of its definition (it fixes the last bits of the result), so
// sums are never regrouped and products are never fused. The library's own
// files build with -ffp-contract=off. In a caller's file, what keeps the bits
// is the inline code below: each inline function passes every product through
// an empty asm barrier (detail::unfused), so that a file compiled with
// contraction allowed still gets the stated bits. The library also hands
// -ffp-contract=off on to whatever links it through CMake, but that only sets
// a default for the caller's own arithmetic and promises nothing: a later
// option of the caller overrides it, and when the caller's options already
// hold -ffp-contract=off ahead of its own option that allows contraction,
// CMake drops the handed-on copy as a duplicate and contraction stays allowed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "vorn/fatal.hpp"
#include "vorn/run.hpp"
#include "vorn/source_location.hpp"

namespace vorn_kernel {

namespace detail {
// `product` as a value of its own. The empty asm statement hides the value from
// the optimiser, so the product is never fused into a multiply-add with the sum
// or difference it enters, whatever contraction the including file's flags
// allow: GCC applies the caller's mode to code it inlines, and clang 14, told
// to contract freely, fuses in spite of every pragma. The statement emits no
// instruction; constant evaluation, which never fuses, skips it.
template <class T>
[[nodiscard, gnu::always_inline]] constexpr T unfused(T product) noexcept {
    if !consteval {
        asm("" : "+x"(product));
    }
    return product;
}
}  // namespace detail

// Radius in kilometres of the sphere of the distance conversions.
inline constexpr double R_KAVRIS_KM = 5838.4;
// The kernel tolerance: |w| below it is a point at infinity; also a check tolerance.
inline constexpr double W_EPS = 1e-6;

// ---------------------------------------------------------------------------
// Four-lane single-precision vector: one SIMD value, lanes 0..3 from x, y, z, w.
using F32x4 = float __attribute__((vector_size(16)));

[[nodiscard]] inline F32x4 f32x4(float x, float y, float z, float w) noexcept { return F32x4{x, y, z, w}; }

// Lane-wise products, summed in lane order from lane 0's product.
[[nodiscard]] inline float simdDot4(F32x4 a, F32x4 b) noexcept {
    const F32x4 p = detail::unfused(a * b);
    return ((p[0] + p[1]) + p[2]) + p[3];
}

// Divides all four lanes by the length over all four lanes; (0, 0, 0, 1) when
// the squared length is below the single-precision 1e-15.
[[nodiscard]] F32x4 simdNormalize3(F32x4 v) noexcept;

// ---------------------------------------------------------------------------
// Affine chart of a point: the coordinate that it is best divided by.
enum class AffineCard : std::uint8_t { UW = 0, UX = 1, UY = 2, UZ = 3 };

// Homogeneous coordinates of a point; no invariant (zero, infinities and NaN are
// representable). `w` is the homogenising coordinate.
struct HomVec4 {
    double x;
    double y;
    double z;
    double w;

    [[nodiscard]] static constexpr HomVec4 init(double X, double Y, double Z, double W) noexcept {
        return HomVec4{X, Y, Z, W};
    }
    [[nodiscard]] static constexpr HomVec4 fromCartesian(double x, double y, double z) noexcept {
        return HomVec4{x, y, z, 1.0};
    }
    // Cartesian (x/w, y/w, z/w); for |w| < W_EPS the direction divided by the
    // four-component norm, or (0, 0, 0) when that norm is below 1e-15.
    [[nodiscard]] std::array<double, 3> cartesian3() const noexcept;
    // sqrt(((x*x + y*y) + z*z) + w*w), no rescaling.
    [[nodiscard]] double norm() const noexcept;
    // Each component divided by the norm; (0, 0, 0, 1) when the norm is below 1e-15.
    [[nodiscard]] HomVec4 normalize() const noexcept;
    // ((x*b.x + y*b.y) + z*b.z) + w*b.w, from the first product.
    [[nodiscard]] constexpr double dot(HomVec4 b) const noexcept {
        using detail::unfused;
        return ((unfused(x * b.x) + unfused(y * b.y)) + unfused(z * b.z)) + unfused(w * b.w);
    }
    // Same projective point whatever scale and sign: norms not below tol and
    // |cos| > 1 - tol.
    [[nodiscard]] bool isSamePoint(HomVec4 b, double tol) const noexcept;
    [[nodiscard]] bool isAntipodalTo(HomVec4 b, double tol) const noexcept;
    [[nodiscard]] AffineCard pickBestCard() const noexcept;
};

// A row-major 4x4 literal: m[row][col].
using RowMajor4 = std::array<std::array<double, 4>, 4>;

// ---------------------------------------------------------------------------
// Real 4x4 matrix acting on column vectors. Storage is column-major: entry
// (row r, column c) is data[c * 4 + r]. No invariant (singular matrices are
// representable).
struct PGL4 {
    std::array<double, 16> data;

    [[nodiscard]] static constexpr PGL4 identity() noexcept {
        return PGL4{{1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0}};
    }
    // The 16 values in storage (column-major) order.
    [[nodiscard]] static constexpr PGL4 init(const std::array<double, 16>& values) noexcept { return PGL4{values}; }
    [[nodiscard]] static constexpr PGL4 fromRowMajor(const RowMajor4& m) noexcept {
        PGL4 r{};
        for (std::size_t col = 0; col < 4; ++col)
            for (std::size_t row = 0; row < 4; ++row) r.data[col * 4 + row] = m[row][col];
        return r;
    }
    // Row and column outside 0..3 take the fatal-error path.
    [[nodiscard]] constexpr double get(std::size_t row, std::size_t col,
                                       vorn_runner::SourceLocation loc = vorn_runner::SourceLocation::current()) const {
        if (row > 3 || col > 3) vorn_runner::fatal("matrix index out of bounds", loc);
        return data[col * 4 + row];
    }
    constexpr void set(std::size_t row, std::size_t col, double val,
                       vorn_runner::SourceLocation loc = vorn_runner::SourceLocation::current()) {
        if (row > 3 || col > 3) vorn_runner::fatal("matrix index out of bounds", loc);
        data[col * 4 + row] = val;
    }
    // self * v, each component summed from +0.0 over the columns in order
    // (defined inline below, so that a caller's loop holds it without a call).
    [[nodiscard]] HomVec4 apply(HomVec4 v) const noexcept;
    // self * b, self on the left; each entry summed from +0.0 over k in order.
    [[nodiscard]] PGL4 mul(const PGL4& b) const noexcept;
    [[nodiscard]] PGL4 transpose() const noexcept;
    // Cofactor expansion along row 0 (defined inline below so that literals can
    // be tested when the program is built).
    [[nodiscard]] constexpr double det() const noexcept;
    // Rescaled by |det|^-0.25 so that |det| is 1, sign kept; unchanged when
    // |det| < 1e-15.
    [[nodiscard]] PGL4 normalizeDet() const noexcept;
    // Regularised Newton-Schulz approximation of (self + delta*I)^-1; runs at most
    // max_iter steps and returns the last iterate. Never fails.
    [[nodiscard]] PGL4 inverse(double delta, std::uint32_t max_iter) const noexcept;
    // Every entry times s.
    [[nodiscard]] PGL4 scale(double s) const noexcept;
    // Entrywise sum.
    [[nodiscard]] PGL4 add(const PGL4& b) const noexcept;
};

constexpr double PGL4::det() const noexcept {
    // Determinant of the 3x3 submatrix without row r and column c, no sign.
    const auto minor = [](const PGL4& m, std::size_t r, std::size_t c) constexpr {
        double s[3][3] = {};
        std::size_t si = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            if (i == r) continue;
            std::size_t sj = 0;
            for (std::size_t j = 0; j < 4; ++j) {
                if (j == c) continue;
                s[si][sj] = m.get(i, j);
                sj += 1;
            }
            si += 1;
        }
        using detail::unfused;
        const double t0 = unfused(s[0][0] * (unfused(s[1][1] * s[2][2]) - unfused(s[1][2] * s[2][1])));
        const double t1 = unfused(s[0][1] * (unfused(s[1][0] * s[2][2]) - unfused(s[1][2] * s[2][0])));
        const double t2 = unfused(s[0][2] * (unfused(s[1][0] * s[2][1]) - unfused(s[1][1] * s[2][0])));
        return (t0 - t1) + t2;
    };
    using detail::unfused;
    double acc = unfused(get(0, 0) * minor(*this, 0, 0));
    acc = acc - unfused(get(0, 1) * minor(*this, 0, 1));
    acc = acc + unfused(get(0, 2) * minor(*this, 0, 2));
    return acc - unfused(get(0, 3) * minor(*this, 0, 3));
}

namespace detail {
// Two doubles in one SSE2 value.
using F64x2 = double __attribute__((vector_size(16)));

// Entries i and i + 1 of a matrix's storage: two rows of one column.
[[nodiscard, gnu::always_inline]] inline F64x2 pair(const PGL4& m, std::size_t i) noexcept {
    return F64x2{m.data[i], m.data[i + 1]};
}
}  // namespace detail

// Rows 0-1 and 2-3 in two lanes each: every lane adds its row's products to
// +0.0 column by column, the order of the entry-by-entry loop, and each
// two-lane product is a value of its own before it enters the sum.
inline HomVec4 PGL4::apply(HomVec4 v) const noexcept {
    using detail::F64x2;
    using detail::pair;
    using detail::unfused;
    const F64x2 sx = {v.x, v.x};
    const F64x2 sy = {v.y, v.y};
    const F64x2 sz = {v.z, v.z};
    const F64x2 sw = {v.w, v.w};
    const F64x2 zero = {+0.0, +0.0};
    const F64x2 lo = (((zero + unfused(pair(*this, 0) * sx)) + unfused(pair(*this, 4) * sy)) +
                      unfused(pair(*this, 8) * sz)) +
                     unfused(pair(*this, 12) * sw);
    const F64x2 hi = (((zero + unfused(pair(*this, 2) * sx)) + unfused(pair(*this, 6) * sy)) +
                      unfused(pair(*this, 10) * sz)) +
                     unfused(pair(*this, 14) * sw);
    return HomVec4::init(lo[0], lo[1], hi[0], hi[1]);
}

// ---------------------------------------------------------------------------
// The instruction-set versions of the matrix product and the inverse.
// PGL4::mul and PGL4::inverse run the version chosen when the program is
// loaded; these run the version named, so that every version can be held to
// the same bits on any machine that has it. Naming one that the processor
// lacks takes the fatal-error path.
namespace isa {
enum class Version : std::uint8_t { baseline, avx2 };
[[nodiscard]] bool supported(Version v) noexcept;
[[nodiscard]] PGL4 mul(Version v, const PGL4& a, const PGL4& b);
[[nodiscard]] PGL4 inverse(Version v, const PGL4& self, double delta, std::uint32_t max_iter);
}  // namespace isa

// ---------------------------------------------------------------------------
// Operators on the matrix product.

// a - transpose(a).
[[nodiscard]] PGL4 computeResonance(const PGL4& a) noexcept;
// I - jc^T * inverse(jc*jc^T + delta*I, delta, 8) * jc.
[[nodiscard]] PGL4 computeProjector(const PGL4& jc, double delta) noexcept;
// x*y + epsilon*(x∘y), the Hadamard term formed as (epsilon*x[i])*y[i].
[[nodiscard]] PGL4 deformedTensorProduct(const PGL4& x, const PGL4& y, double epsilon) noexcept;

// ---------------------------------------------------------------------------
// Transformation constructors.

[[nodiscard]] PGL4 pglTranslate(double tx, double ty, double tz) noexcept;
[[nodiscard]] PGL4 pglScale(double sx, double sy, double sz) noexcept;
// Rotation by angle (radians) about z, counter-clockwise seen from +z.
[[nodiscard]] PGL4 pglRotateZ(double angle) noexcept;

// A row-major matrix literal known when the program is built. Its constructor
// runs only at build time and rejects a singular literal there, so a singular
// literal fails the build. The rows are private and read through `rows()`, a
// copy keeps them, and a literal cannot be assigned over. The copy constructor
// is written out, so the type is not trivially copyable: `std::bit_cast` cannot
// make a literal from untested bytes, and copying bytes into one with `memcpy`
// is undefined behaviour. Only a `const_cast` of what `rows()` returns, on a
// literal that is not itself const, could still change its rows. Literals are
// passed by reference and made while the program is built, so giving up
// trivial copies costs nothing at run time.
class NonSingularLiteral {
public:
    consteval NonSingularLiteral(const RowMajor4& m);  // NOLINT: implicit on purpose
    constexpr NonSingularLiteral(const NonSingularLiteral& other) noexcept : rows_(other.rows_) {}
    NonSingularLiteral& operator=(const NonSingularLiteral&) = delete;

    [[nodiscard]] constexpr const RowMajor4& rows() const noexcept { return rows_; }

private:
    RowMajor4 rows_;
};

namespace detail {
// Never defined: reaching it during the build-time test is what fails the build.
void matrix_literal_is_singular();
}  // namespace detail

// Singular means a NaN or infinite entry, or a determinant whose magnitude is
// below 1e-15 or NaN. Non-finite entries are rejected before the determinant is
// formed, since clang refuses build-time arithmetic that produces a NaN.
consteval NonSingularLiteral::NonSingularLiteral(const RowMajor4& m) : rows_(m) {
    for (const auto& row : m)
        for (const double v : row)
            if (!(v >= -std::numeric_limits<double>::max() && v <= std::numeric_limits<double>::max()))
                detail::matrix_literal_is_singular();
    const double d = PGL4::fromRowMajor(m).det();
    const double magnitude = d < 0.0 ? -d : d;
    if (!(magnitude >= 1e-15)) detail::matrix_literal_is_singular();
}

static_assert(!std::is_default_constructible_v<NonSingularLiteral>);
static_assert(std::is_copy_constructible_v<NonSingularLiteral> && !std::is_trivially_copyable_v<NonSingularLiteral>);
static_assert(!std::is_copy_assignable_v<NonSingularLiteral> && !std::is_move_assignable_v<NonSingularLiteral>);
static_assert(!std::is_assignable_v<decltype(std::declval<NonSingularLiteral&>().rows()), const RowMajor4&>);
static_assert(!std::is_assignable_v<decltype((std::declval<NonSingularLiteral&>().rows()[0][0])), double>);

// At run time only the row-major transposition; the literal was tested when built.
[[nodiscard]] PGL4 pglFromHomogeneous(const NonSingularLiteral& m) noexcept;

// ---------------------------------------------------------------------------
// Distances and scalar kernels.

// Fubini-Study distance in [0, pi/2]; 0 when either norm is below 1e-15.
[[nodiscard]] double fsDistance(HomVec4 a, HomVec4 b) noexcept;
// cos(s / (2 R)).
[[nodiscard]] double wFromDistance(double s_meters, double R_meters) noexcept;
// (2 R) * acos(W clamped to [-1, 1]); NaN W counts as 1.
[[nodiscard]] double sFromW(double W, double R_meters) noexcept;
// Bit-pattern estimate of 1/sqrt(x) and three Newton steps; no sqrt, no division.
// +0.0 for x <= 0 and for +inf; NaN stays NaN.
[[nodiscard]] double cordicInvSqrt(double x) noexcept;

// The module's checks in table order.
[[nodiscard]] std::span<const vorn_runner::Check> checks() noexcept;

}  // namespace vorn_kernel
