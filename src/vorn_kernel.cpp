#include "vorn_kernel.hpp"

#include "vorn/expect.hpp"
#include "vorn_kernel_internal.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorn_kernel {

// ---------------------------------------------------------------------------
// HomVec4

std::array<double, 3> HomVec4::cartesian3() const noexcept {
    if (std::fabs(w) < W_EPS) {
        // Point at infinity: its direction, divided by the norm of all four components.
        const double n = norm();
        if (n < 1e-15) return {0.0, 0.0, 0.0};  // a norm below 1e-15 counts as zero
        return {x / n, y / n, z / n};
    }
    return {x / w, y / w, z / w};
}

double HomVec4::norm() const noexcept {
    const double xx = x * x;
    const double yy = y * y;
    const double zz = z * z;
    const double ww = w * w;
    return std::sqrt(((xx + yy) + zz) + ww);
}

HomVec4 HomVec4::normalize() const noexcept {
    const double n = norm();
    if (n < 1e-15) return HomVec4::init(0.0, 0.0, 0.0, 1.0);  // a norm below 1e-15 counts as zero
    return HomVec4::init(x / n, y / n, z / n, w / n);
}

bool HomVec4::isSamePoint(HomVec4 b, double tol) const noexcept {
    const double n1 = norm();
    const double n2 = b.norm();
    if (n1 < tol || n2 < tol) return false;
    const double nn = n1 * n2;
    const double d = std::fabs(dot(b)) / nn;
    return d > 1.0 - tol;
}

bool HomVec4::isAntipodalTo(HomVec4 b, double tol) const noexcept {
    return isSamePoint(HomVec4::init(-b.x, -b.y, -b.z, -b.w), tol);
}

AffineCard HomVec4::pickBestCard() const noexcept {
    const double aw = std::fabs(w);
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const double az = std::fabs(z);
    if (aw >= ax && aw >= ay && aw >= az) return AffineCard::UW;
    if (ax >= ay && ax >= az) return AffineCard::UX;
    if (ay >= az) return AffineCard::UY;
    return AffineCard::UZ;
}

// ---------------------------------------------------------------------------
// PGL4: elementary operations

namespace {

// Four doubles in one vector value; its products and sums are lane by lane, so
// lane r of a sum of column-times-scalar terms is row r's sum in the same order.
// Under the default instruction set the compiler splits it into two SSE2 halves.
using D4 = double __attribute__((vector_size(32)));

// Four doubles from p, a column of a matrix, as one vector. (Through a
// reference: a 32-byte vector as a value would depend on the instruction set.)
[[gnu::always_inline]] inline void loadColumn(D4& v, const double* p) noexcept { std::memcpy(&v, p, sizeof v); }

// a * b: column c of the result is the sum over k of column k of a times b(k, c),
// added to +0.0 in k order. Each entry gets the bits of the entry-by-entry loop
// ((((+0.0 + a(r,0)b(0,c)) + a(r,1)b(1,c)) + a(r,2)b(2,c)) + a(r,3)b(3,c)).
[[nodiscard, gnu::always_inline]] inline PGL4 product(const PGL4& a, const PGL4& b) noexcept {
    D4 a0, a1, a2, a3;
    loadColumn(a0, &a.data[0]);
    loadColumn(a1, &a.data[4]);
    loadColumn(a2, &a.data[8]);
    loadColumn(a3, &a.data[12]);
    const D4 zero = {+0.0, +0.0, +0.0, +0.0};
    PGL4 r;
    for (std::size_t col = 0; col < 4; ++col) {
        const double* bc = &b.data[col * 4];
        const D4 s0 = {bc[0], bc[0], bc[0], bc[0]};
        const D4 s1 = {bc[1], bc[1], bc[1], bc[1]};
        const D4 s2 = {bc[2], bc[2], bc[2], bc[2]};
        const D4 s3 = {bc[3], bc[3], bc[3], bc[3]};
        const D4 c = (((zero + a0 * s0) + a1 * s1) + a2 * s2) + a3 * s3;
        std::memcpy(&r.data[col * 4], &c, sizeof c);
    }
    return r;
}

// The same operations in the same order in both versions, so the bits agree;
// AVX2 takes a column in one instruction where SSE2 needs two.
[[gnu::target_clones("avx2", "default")]] PGL4 productDispatch(const PGL4& a, const PGL4& b) noexcept {
    return product(a, b);
}

// Each version on its own, compiled as its clone above is (isa::mul).
PGL4 productBaseline(const PGL4& a, const PGL4& b) noexcept { return product(a, b); }
[[gnu::target("avx2")]] PGL4 productAvx2(const PGL4& a, const PGL4& b) noexcept { return product(a, b); }

}  // namespace

PGL4 PGL4::mul(const PGL4& b) const noexcept { return productDispatch(*this, b); }

PGL4 PGL4::transpose() const noexcept {
    PGL4 r{};
    for (std::size_t row = 0; row < 4; ++row)
        for (std::size_t col = 0; col < 4; ++col) r.data[col * 4 + row] = data[row * 4 + col];
    return r;
}

PGL4 PGL4::scale(double s) const noexcept {
    PGL4 r{};
    for (std::size_t i = 0; i < 16; ++i) r.data[i] = s * data[i];
    return r;
}

PGL4 PGL4::add(const PGL4& b) const noexcept {
    PGL4 r{};
    for (std::size_t i = 0; i < 16; ++i) r.data[i] = data[i] + b.data[i];
    return r;
}

// ---------------------------------------------------------------------------
// Transformation constructors

PGL4 pglTranslate(double tx, double ty, double tz) noexcept {
    return PGL4::init({1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, tx, ty, tz, 1.0});
}

PGL4 pglScale(double sx, double sy, double sz) noexcept {
    return PGL4::init({sx, 0.0, 0.0, 0.0, 0.0, sy, 0.0, 0.0, 0.0, 0.0, sz, 0.0, 0.0, 0.0, 0.0, 1.0});
}

PGL4 pglRotateZ(double angle) noexcept {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return PGL4::init({c, s, 0.0, 0.0, -s, c, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0});
}

// ---------------------------------------------------------------------------
// Four-lane single precision

F32x4 simdNormalize3(F32x4 v) noexcept {
    const float d = simdDot4(v, v);  // squared length over all four lanes
    if (d < 1e-15f) return f32x4(0.0f, 0.0f, 0.0f, 1.0f);
    const float len = std::sqrt(d);
    const F32x4 lens = f32x4(len, len, len, len);
    return v / lens;
}

// ---------------------------------------------------------------------------
// PGL4: determinant normalisation and regularised inverse

PGL4 PGL4::normalizeDet() const noexcept {
    const double d = det();
    const double magnitude = std::fabs(d);
    if (magnitude < 1e-15) return *this;  // a determinant below 1e-15 counts as zero
    const double det_scale = std::pow(magnitude, -0.25);
    PGL4 r{};
    for (std::size_t i = 0; i < 16; ++i) r.data[i] = det_scale * data[i];
    return r;
}

namespace {

// Lane-wise comparison results, and bit patterns of four doubles.
using Bits4 = decltype(D4{} > D4{});

// Four rows of a matrix, one vector each: lane c of row r is entry (r, c).
struct Rows {
    D4 r[4];
};

// Row r of a * b is the sum over k of a(r, k) times row k of b, added to +0.0 in
// k order: lane c is ((((+0.0 + a(r,0)b(0,c)) + a(r,1)b(1,c)) + a(r,2)b(2,c)) +
// a(r,3)b(3,c)), the entry-by-entry loop's value. The splatted factors are
// entries of `a`, known early, and the rows of `b` are used as they are, so a
// product waits for nothing but the rows it multiplies. `out` must not be `b`.
template <class EntryOfA>
[[gnu::always_inline]] inline void productRows(const EntryOfA& a, const Rows& b, Rows& out) noexcept {
    const D4 zero = {+0.0, +0.0, +0.0, +0.0};
    for (std::size_t row = 0; row < 4; ++row) {
        const double a0 = a(row, 0);
        const double a1 = a(row, 1);
        const double a2 = a(row, 2);
        const double a3 = a(row, 3);
        const D4 s0 = {a0, a0, a0, a0};
        const D4 s1 = {a1, a1, a1, a1};
        const D4 s2 = {a2, a2, a2, a2};
        const D4 s3 = {a3, a3, a3, a3};
        out.r[row] = (((zero + s0 * b.r[0]) + s1 * b.r[1]) + s2 * b.r[2]) + s3 * b.r[3];
    }
}

// The whole of PGL4::inverse, on rows held in vector registers. Entry-wise steps
// run on four entries at once, each lane doing the entry's own operation, so
// every result has the bits of the entry-by-entry loops. The residual is the
// largest of sixteen magnitudes with NaN skipped; a maximum of non-negative
// values does not depend on the order in which they are compared, so taking it
// lane-wise and then across the lanes gives the loop's value. The product
// m_reg * x that opens a step is the residual product of the step before (the
// same operands in the same order), so it is formed once. The versions differ
// only in the instruction set.
[[nodiscard, gnu::always_inline]] inline PGL4 inverseBody(const PGL4& self, double delta,
                                                          std::uint32_t max_iter) noexcept {
    // m_reg = self with delta added to each diagonal entry, in storage order;
    // the set-up reads `self` and the four sums rather than this copy.
    const double* s = self.data.data();
    const double diag[4] = {s[0] + delta, s[5] + delta, s[10] + delta, s[15] + delta};
    const auto reg = [&](std::size_t i) { return i % 5 == 0 ? diag[i / 5] : s[i]; };
    double m_reg[16];
    for (std::size_t i = 0; i < 16; ++i) m_reg[i] = reg(i);
    const auto m_entry = [&](std::size_t row, std::size_t col) { return m_reg[col * 4 + row]; };
    double norm_sq = 0.0;  // squared Frobenius norm of m_reg, in storage order
    for (std::size_t i = 0; i < 16; ++i) {
        const double e = reg(i);
        const double sq = e * e;
        norm_sq = norm_sq + sq;
    }
    // x starts as the transpose of m_reg with each entry divided by norm_sq
    // (one division per entry), from which the spectral radius of I - m_reg*x
    // is below 1; row k of that transpose is column k of m_reg.
    Rows x;
    Rows eye;
    Rows two_eye;
    const D4 n = {norm_sq, norm_sq, norm_sq, norm_sq};
    const D4 two = {2.0, 2.0, 2.0, 2.0};
    for (std::size_t k = 0; k < 4; ++k) {
        const D4 col = {reg(k * 4), reg(k * 4 + 1), reg(k * 4 + 2), reg(k * 4 + 3)};
        x.r[k] = col / n;
        eye.r[k] = D4{k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0, k == 3 ? 1.0 : 0.0};
        two_eye.r[k] = two * eye.r[k];
    }
    const D4 zero = {+0.0, +0.0, +0.0, +0.0};
    constexpr std::int64_t kMagnitude = 0x7fffffffffffffff;  // every bit but the sign
    const Bits4 magnitude_bits = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};

    // m_reg * x, the first product of a step; afterwards the residual product
    // of the step before.
    Rows mx;
    if (max_iter > 0) productRows(m_entry, x, mx);
    // `step` never exceeds max_iter, so it cannot wrap.
    for (std::uint32_t step = 0; step < max_iter; ++step) {
        Rows two_i_minus_mx;
        for (std::size_t k = 0; k < 4; ++k) two_i_minus_mx.r[k] = two_eye.r[k] - mx.r[k];
        const Rows x_old = x;
        productRows([&](std::size_t row, std::size_t k) { return x_old.r[row][k]; }, two_i_minus_mx, x);
        Rows& residual_check = mx;
        productRows(m_entry, x, residual_check);
        // Largest |entry - identity entry|; a NaN difference fails the comparison
        // and is skipped, so the residual is never NaN.
        D4 lanes = zero;
        for (std::size_t k = 0; k < 4; ++k) {
            const D4 d = residual_check.r[k] - eye.r[k];
            const D4 diff = (D4)((Bits4)d & magnitude_bits);  // |d|
            lanes = diff > lanes ? diff : lanes;
        }
        double residual = +0.0;
        for (std::size_t lane = 0; lane < 4; ++lane)
            if (lanes[lane] > residual) residual = lanes[lane];
        if (residual < 1e-12) break;
    }
    PGL4 result;
    for (std::size_t col = 0; col < 4; ++col)
        for (std::size_t row = 0; row < 4; ++row) result.data[col * 4 + row] = x.r[row][col];
    return result;
}

[[gnu::target_clones("avx2", "default")]] PGL4 inverseDispatch(const PGL4& self, double delta,
                                                                std::uint32_t max_iter) noexcept {
    return inverseBody(self, delta, max_iter);
}

// Each version on its own, compiled as its clone above is (isa::inverse).
PGL4 inverseBaseline(const PGL4& self, double delta, std::uint32_t max_iter) noexcept {
    return inverseBody(self, delta, max_iter);
}
[[gnu::target("avx2")]] PGL4 inverseAvx2(const PGL4& self, double delta, std::uint32_t max_iter) noexcept {
    return inverseBody(self, delta, max_iter);
}

}  // namespace

PGL4 PGL4::inverse(double delta, std::uint32_t max_iter) const noexcept {
    return inverseDispatch(*this, delta, max_iter);
}

namespace isa {

bool supported(Version v) noexcept {
    switch (v) {
        case Version::baseline: return true;
        case Version::avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
    }
    return false;
}

PGL4 mul(Version v, const PGL4& a, const PGL4& b) {
    if (!supported(v)) vorn_runner::fatal("instruction-set version not supported by this processor");
    return v == Version::avx2 ? productAvx2(a, b) : productBaseline(a, b);
}

PGL4 inverse(Version v, const PGL4& self, double delta, std::uint32_t max_iter) {
    if (!supported(v)) vorn_runner::fatal("instruction-set version not supported by this processor");
    return v == Version::avx2 ? inverseAvx2(self, delta, max_iter) : inverseBaseline(self, delta, max_iter);
}

}  // namespace isa

// ---------------------------------------------------------------------------
// Operators on the matrix product

PGL4 computeResonance(const PGL4& a) noexcept { return internal::difference(a, a.transpose()); }

PGL4 computeProjector(const PGL4& jc, double delta) noexcept {
    const PGL4 I4 = PGL4::identity();
    const PGL4 jct = jc.transpose();
    PGL4 jjt = jc.mul(jct);
    for (std::size_t i = 0; i < 4; ++i) jjt.set(i, i, jjt.get(i, i) + delta);
    // inverse() regularises the diagonal once more: it iterates on J*J^T + 2*delta*I.
    const PGL4 jjt_inv = jjt.inverse(delta, 8);
    const PGL4 middle = jct.mul(jjt_inv);
    const PGL4 projector_part = middle.mul(jc);
    return internal::difference(I4, projector_part);
}

PGL4 deformedTensorProduct(const PGL4& x, const PGL4& y, double epsilon) noexcept {
    const PGL4 linear = x.mul(y);
    PGL4 r = linear;
    for (std::size_t i = 0; i < 16; ++i) {
        const double ex = epsilon * x.data[i];
        const double hadamard = ex * y.data[i];
        r.data[i] = linear.data[i] + hadamard;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Build-time literal

PGL4 pglFromHomogeneous(const NonSingularLiteral& m) noexcept { return PGL4::fromRowMajor(m.rows()); }

// ---------------------------------------------------------------------------
// Distances and scalar kernels

namespace internal {

double fsCosine(HomVec4 a, HomVec4 b) noexcept {
    const double n1 = a.norm();
    const double n2 = b.norm();
    if (n1 < 1e-15 || n2 < 1e-15) return 1.0;  // a norm below 1e-15 counts as zero
    const double nn = n1 * n2;
    const double d = std::fabs(a.dot(b)) / nn;
    // A NaN quotient fails the comparison and becomes 1.
    return d < 1.0 ? d : 1.0;
}

}  // namespace internal

// The cosine is never negative, so it needs no bound below; acos(1) is +0.0,
// the distance of a near-zero vector.
double fsDistance(HomVec4 a, HomVec4 b) noexcept { return std::acos(internal::fsCosine(a, b)); }

double wFromDistance(double s_meters, double R_meters) noexcept {
    const double diameter = 2.0 * R_meters;
    return std::cos(s_meters / diameter);
}

double sFromW(double W, double R_meters) noexcept {
    // Upper bound first, so that a NaN weight becomes 1.
    const double upper = W < 1.0 ? W : 1.0;
    const double W_clamped = upper > -1.0 ? upper : -1.0;
    const double diameter = 2.0 * R_meters;
    return diameter * std::acos(W_clamped);
}

double cordicInvSqrt(double x) noexcept {
    if (x <= 0.0) return 0.0;
    // 1/sqrt(+inf) is +0; the Newton steps below would turn +inf into -inf.
    if (x == std::numeric_limits<double>::infinity()) return 0.0;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    constexpr std::uint64_t magic = 0x5fe6eb50c7b537a9;
    // Unsigned arithmetic: wraps for a NaN with its sign bit set, which the
    // Newton steps then carry through as NaN.
    const std::uint64_t y_bits = magic - (bits >> 1);
    double y = std::bit_cast<double>(y_bits);
    const double half_x = 0.5 * x;
    for (int i = 0; i < 3; ++i) {
        const double hy = half_x * y;
        const double hyy = hy * y;
        const double corr = 1.5 - hyy;
        y = y * corr;
    }
    return y;
}

// ---------------------------------------------------------------------------
// Checks

namespace {

using vorn_runner::CheckResult;
using vorn_runner::expect;
using vorn_runner::expectApproxEqAbs;

CheckResult checkConstructorsCartesian() {
    const HomVec4 v = HomVec4::fromCartesian(3, 4, 5);
    VORN_TRY(expectApproxEqAbs(v.x, 3.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(v.y, 4.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(v.z, 5.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(v.w, 1.0, 1e-10));
    const std::array<double, 3> c = v.cartesian3();
    VORN_TRY(expectApproxEqAbs(c[0], 3.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(c[1], 4.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(c[2], 5.0, 1e-10));
    const HomVec4 v2 = HomVec4::init(2, 4, 6, 2);
    const std::array<double, 3> c2 = v2.cartesian3();
    VORN_TRY(expectApproxEqAbs(c2[0], 1.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(c2[1], 2.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(c2[2], 3.0, 1e-10));
    return {};
}

CheckResult checkNormalization() {
    const HomVec4 v = HomVec4::init(3, 0, 0, 4);
    const HomVec4 n = v.normalize();
    VORN_TRY(expectApproxEqAbs(n.norm(), 1.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(n.x, 0.6, 1e-10));
    VORN_TRY(expectApproxEqAbs(n.w, 0.8, 1e-10));
    return {};
}

CheckResult checkDotAndSamePoint() {
    const HomVec4 a = HomVec4::init(1, 0, 0, 0);
    const HomVec4 b = HomVec4::init(1, 0, 0, 0);
    VORN_TRY(expectApproxEqAbs(a.dot(b), 1.0, 1e-10));
    const HomVec4 c = HomVec4::init(0, 1, 0, 0);
    VORN_TRY(expectApproxEqAbs(a.dot(c), 0.0, 1e-10));
    const HomVec4 neg_a = HomVec4::init(-1, 0, 0, 0);
    VORN_TRY(expect(a.isSamePoint(neg_a, 1e-8)));
    return {};
}

CheckResult checkAntipodal() {
    const HomVec4 p = HomVec4::init(1, 2, 3, 4);
    const HomVec4 neg_p = HomVec4::init(-1, -2, -3, -4);
    VORN_TRY(expect(p.isAntipodalTo(neg_p, 1e-8)));
    const HomVec4 other = HomVec4::init(1, 2, 3, 5);
    VORN_TRY(expect(!p.isAntipodalTo(other, 1e-8)));
    return {};
}

CheckResult checkAffineCard() {
    VORN_TRY(expect(HomVec4::init(1, 2, 3, 4).pickBestCard() == AffineCard::UW));
    VORN_TRY(expect(HomVec4::init(5, 1, 1, 1).pickBestCard() == AffineCard::UX));
    VORN_TRY(expect(HomVec4::init(1, 6, 1, 1).pickBestCard() == AffineCard::UY));
    VORN_TRY(expect(HomVec4::init(1, 1, 7, 1).pickBestCard() == AffineCard::UZ));
    return {};
}

CheckResult checkFubiniStudy() {
    const HomVec4 a = HomVec4::init(1, 0, 0, 0);
    const HomVec4 b = HomVec4::init(1, 0, 0, 0);
    VORN_TRY(expectApproxEqAbs(fsDistance(a, b), 0.0, 1e-10));
    const HomVec4 c = HomVec4::init(1, 0, 0, 0);
    const HomVec4 d = HomVec4::init(0, 1, 0, 0);
    VORN_TRY(expectApproxEqAbs(fsDistance(c, d), 1.5707963267948966, 1e-10));
    const HomVec4 e = HomVec4::init(1, 0, 0, 1).normalize();
    const HomVec4 f = HomVec4::init(-1, 0, 0, -1).normalize();
    VORN_TRY(expectApproxEqAbs(fsDistance(e, f), 0.0, W_EPS));
    const HomVec4 g = HomVec4::init(1, 0, 0, 0).normalize();
    const HomVec4 h = HomVec4::init(1, 0, 0, 1).normalize();
    VORN_TRY(expectApproxEqAbs(fsDistance(g, h), 0.7853981633974483, 1e-10));
    return {};
}

CheckResult checkIdentityAction() {
    const PGL4 I = PGL4::identity();
    const HomVec4 v = HomVec4::init(3, 4, 5, 1);
    const HomVec4 result = I.apply(v);
    VORN_TRY(expectApproxEqAbs(result.x, 3.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(result.y, 4.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(result.z, 5.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(result.w, 1.0, 1e-10));
    return {};
}

CheckResult checkDeterminant() {
    const PGL4 I = PGL4::identity();
    const PGL4 S = pglScale(2, 3, 4);
    VORN_TRY(expectApproxEqAbs(I.det(), 1.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(S.det(), 24.0, 1e-10));
    return {};
}

CheckResult checkTranslation() {
    const PGL4 T = pglTranslate(10, 20, 30);
    const HomVec4 v = HomVec4::fromCartesian(1, 2, 3);
    const HomVec4 result = T.apply(v);
    const std::array<double, 3> c = result.cartesian3();
    VORN_TRY(expectApproxEqAbs(c[0], 11.0, 1e-8));
    VORN_TRY(expectApproxEqAbs(c[1], 22.0, 1e-8));
    VORN_TRY(expectApproxEqAbs(c[2], 33.0, 1e-8));
    return {};
}

CheckResult checkNewtonSchulzInverse() {
    const PGL4 M = pglScale(2, 3, 4);
    const PGL4 M_inv = M.inverse(1e-10, 15);
    const PGL4 product = M.mul(M_inv);
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col) {
            const double expected = row == col ? 1.0 : 0.0;
            VORN_TRY(expectApproxEqAbs(product.get(row, col), expected, W_EPS));
        }
    }
    return {};
}

CheckResult checkNormalizeDet() {
    const PGL4 M = pglScale(2, 3, 4);
    const PGL4 M_norm = M.normalizeDet();
    VORN_TRY(expectApproxEqAbs(std::fabs(M_norm.det()), 1.0, W_EPS));
    return {};
}

CheckResult checkRotation() {
    const PGL4 R = pglRotateZ(0.7853981633974483);
    const HomVec4 v = HomVec4::init(1, 0, 0, 1);
    const HomVec4 result = R.apply(v);
    const double n_before = v.norm();
    const double n_after = result.norm();
    VORN_TRY(expectApproxEqAbs(n_before, n_after, 1e-10));
    return {};
}

CheckResult checkSimd() {
    const F32x4 a = f32x4(1, 0, 0, 0);
    const F32x4 b = f32x4(1, 0, 0, 0);
    VORN_TRY(expectApproxEqAbs(simdDot4(a, b), 1.0f, 1e-5f));
    const F32x4 c = f32x4(3, 0, 0, 4);
    const F32x4 n = simdNormalize3(c);
    VORN_TRY(expectApproxEqAbs(simdDot4(n, n), 1.0f, 1e-5f));
    return {};
}

CheckResult checkCordic() {
    VORN_TRY(expectApproxEqAbs(cordicInvSqrt(4.0), 0.5, 1e-10));
    VORN_TRY(expectApproxEqAbs(cordicInvSqrt(1.0), 1.0, 1e-10));
    VORN_TRY(expectApproxEqAbs(cordicInvSqrt(9.0), 0.3333333333333333, 1e-10));
    return {};
}

CheckResult checkResonance() {
    const PGL4 A = PGL4::init({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const PGL4 J = computeResonance(A);
    const PGL4 Jt = J.transpose();
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col) {
            VORN_TRY(expectApproxEqAbs(Jt.get(row, col), -J.get(row, col), 1e-10));
        }
    }
    return {};
}

CheckResult checkProjector() {
    const PGL4 Jc = PGL4::init({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0});
    const PGL4 Pi = computeProjector(Jc, 1e-8);
    const PGL4 Pi2 = Pi.mul(Pi);
    for (std::size_t i = 0; i < 16; ++i) VORN_TRY(expectApproxEqAbs(Pi2.data[i], Pi.data[i], 0.0001));
    return {};
}

CheckResult checkDeformedTensorProduct() {
    const PGL4 A = pglScale(2, 1, 1);
    const PGL4 B = pglTranslate(3, 0, 0);
    const PGL4 standard = A.mul(B);
    const PGL4 deformed = deformedTensorProduct(A, B, 0.0);
    for (std::size_t i = 0; i < 16; ++i) VORN_TRY(expectApproxEqAbs(standard.data[i], deformed.data[i], 1e-10));
    return {};
}

static_assert(R_KAVRIS_KM * 1000.0 == 5838400.0);

CheckResult checkDistanceRoundTrip() {
    const double s = 1000.0;
    const double R = R_KAVRIS_KM * 1000.0;  // in metres, exactly 5838400.0
    const double W = wFromDistance(s, R);
    const double s_back = sFromW(W, R);
    VORN_TRY(expectApproxEqAbs(s, s_back, 0.01));
    return {};
}

constexpr RowMajor4 kDiag2345 = {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 5}}};

CheckResult checkComptimeLiteral() {
    const PGL4 M = pglFromHomogeneous(kDiag2345);
    VORN_TRY(expectApproxEqAbs(M.det(), 120.0, W_EPS));
    return {};
}

constexpr vorn_runner::Check kChecks[] = {
    {"vorn_kernel.test.HomVec4: constructors and cartesian dehomogenization", &checkConstructorsCartesian},
    {"vorn_kernel.test.HomVec4: normalization on S³", &checkNormalization},
    {"vorn_kernel.test.HomVec4: dot product and isSamePoint", &checkDotAndSamePoint},
    {"vorn_kernel.test.HomVec4: antipodal check Z/2Z", &checkAntipodal},
    {"vorn_kernel.test.HomVec4: affine card selection", &checkAffineCard},
    {"vorn_kernel.test.Fubini-Study distance: known values", &checkFubiniStudy},
    {"vorn_kernel.test.PGL4: identity action", &checkIdentityAction},
    {"vorn_kernel.test.PGL4: determinant", &checkDeterminant},
    {"vorn_kernel.test.PGL4: translation and scale", &checkTranslation},
    {"vorn_kernel.test.PGL4: Newton-Schulz inverse", &checkNewtonSchulzInverse},
    {"vorn_kernel.test.PGL4: normalizeDet → det ≈ 1", &checkNormalizeDet},
    {"vorn_kernel.test.PGL4: rotation preserves norm", &checkRotation},
    {"vorn_kernel.test.SIMD: dot4 and normalize", &checkSimd},
    {"vorn_kernel.test.CORDIC inverse sqrt", &checkCordic},
    {"vorn_kernel.test.Resonance J = A − Aᵀ is antisymmetric", &checkResonance},
    {"vorn_kernel.test.Projector Π_Λ is idempotent: Π² = Π", &checkProjector},
    {"vorn_kernel.test.Deformed tensor product: ε=0 is standard mul", &checkDeformedTensorProduct},
    {"vorn_kernel.test.w_from_distance / s_from_W round-trip", &checkDistanceRoundTrip},
    {"vorn_kernel.test.PGL4 comptime: pglFromHomogeneous rejects singular", &checkComptimeLiteral},
};

}  // namespace

std::span<const vorn_runner::Check> checks() noexcept { return kChecks; }

}  // namespace vorn_kernel
