/*
 * Implements tests on 4x4 PGL4 matrices for being idempotent (P·P equal to P), plus the operations
 * built on them, and this module's table of checks. Every approximate comparison goes through
 * residualNorm, the largest absolute entrywise difference, measured against a caller's tolerance.
 * Rank and archetype come from the trace, purification repeats the Newton step 3P² − 2P³, and
 * spectral projectors are products of scaled factors (A − λj·I)/(λi − λj). spectralDecomposition
 * draws its result and its scratch arrays from the caller's allocator, and reconstructFromSpectral
 * sums λ·E back into a matrix. checks() exposes the table that the root unit appends to the
 * runner's list.
 */
#include "vorn_idempotent.hpp"

#include "vorn/expect.hpp"
#include "vorn/fatal.hpp"
#include "vorn_kernel_internal.hpp"

#include <cmath>
#include <cstddef>

namespace vorn_idempotent {

using vorn_kernel::HomVec4;
using vorn_runner::CheckResult;
using vorn_runner::expect;
using vorn_runner::expectApproxEqAbs;

namespace {
// Every entry +0.0.
[[nodiscard]] PGL4 zeroMatrix() noexcept { return PGL4::identity().scale(0.0); }
}  // namespace

// ---------------------------------------------------------------------------
// Predicates, classification and purification

double residualNorm(const PGL4& a, const PGL4& b) noexcept {
    // Returns the largest absolute entry of a − b, never negative because it starts at +0.0. For
    // example, if the differences are −3 in one entry and 1 in the rest, the result is 3.
    const PGL4 diff = vorn_kernel::internal::difference(a, b);
    double max_val = +0.0;
    for (std::size_t i = 0; i < 16; ++i) {
        const double d = std::fabs(diff.data[i]);
        // A NaN difference compares false and is skipped.
        if (d > max_val) max_val = d;
    }
    return max_val;
}

// Compares P·P with P. The comparison is strict, so a tolerance of 0 never passes. For
// diag(1,0,0,0), P·P equals P exactly, the residual is 0, and 0 < 1e-10 holds.
bool isIdempotent(const PGL4& p, double tol) noexcept {
    const PGL4 p2 = p.mul(p);
    return residualNorm(p2, p) < tol;
}

// Sums the four diagonal entries in order from (0,0). The identity gives 4.
double trace(const PGL4& m) noexcept {
    double sum = +0.0;
    for (std::size_t i = 0; i < 4; ++i) sum = sum + m.get(i, i);
    return sum;
}

// For an idempotent matrix the trace equals the rank. For any other matrix this is just the trace,
// with no rounding applied.
double idempotentRank(const PGL4& p) noexcept { return trace(p); }

std::uint32_t idempotentRankInt(const PGL4& p) noexcept {
    const double t = trace(p);
    // Only traces that round into 0..2^32-1 convert; NaN fails both comparisons.
    if (!(t > -0.5 && t < 4294967295.5)) return 0;
    // The trace is rounded to the nearest integer. A trace of 0.9+0.1+0.05+0.05 = 1.1 gives 1, and
    // −0.4 rounds to −0 and converts to 0.
    return static_cast<std::uint32_t>(std::round(t));
}

// Any rank outside 1..4 maps to Null, including 0 from the zero matrix and 0 from a trace that
// cannot convert. For example, diag(1,1,1,0) has trace 3 and maps to Plane.
ArchetypeKind classifyArchetype(const PGL4& p) noexcept {
    switch (idempotentRankInt(p)) {
        case 1: return ArchetypeKind::Point;
        case 2: return ArchetypeKind::Line;
        case 3: return ArchetypeKind::Plane;
        case 4: return ArchetypeKind::Identity;
        default: return ArchetypeKind::Null;
    }
}

// Forms I − P. For P = diag(1,0,0,0) this gives diag(0,1,1,1), whose trace of 3 makes it a Plane.
PGL4 complement(const PGL4& p) noexcept { return vorn_kernel::internal::difference(PGL4::identity(), p); }

bool areOrthogonal(const PGL4& p, const PGL4& q, double tol) noexcept {
    // p*q = 0 does not imply q*p = 0, so both orders are tested.
    const PGL4 pq = p.mul(q);
    const PGL4 qp = q.mul(p);
    // If P·Q already misses zero, the function returns false without looking at the residual of
    // Q·P.
    if (!(residualNorm(pq, zeroMatrix()) < tol)) return false;
    return residualNorm(qp, zeroMatrix()) < tol;
}

bool isCompleteSet(std::span<const PGL4> projectors, double tol) noexcept {
    // An empty set fails outright rather than comparing a zero sum with I. Otherwise the sum
    // starts from the first projector, so no zero matrix is added in.
    if (projectors.empty()) return false;
    PGL4 sum = projectors[0];
    for (std::size_t k = 1; k < projectors.size(); ++k) sum = sum.add(projectors[k]);
    return residualNorm(sum, PGL4::identity()) < tol;
}

// Applied entrywise to diagonal values, the step pulls values near 1 up and values near 0 down.
// For 0.9: 3·0.81 − 2·0.729 = 0.972. For 0.1: 0.03 − 0.002 = 0.028.
PGL4 newtonIdempotentStep(const PGL4& p) noexcept {
    const PGL4 p2 = p.mul(p);
    const PGL4 cube = p2.mul(p);
    // scale() forms s * entry, so each entry is (3.0 * p2[i]) - (2.0 * cube[i]).
    return vorn_kernel::internal::difference(p2.scale(3.0), cube.scale(2.0));
}

// Returns the first iterate that passes isIdempotent. Otherwise it returns the result of the last
// step, which is never tested. With max_iter = 0, p comes back unchanged.
PGL4 projectToIdempotent(const PGL4& p, std::uint32_t max_iter, double tol) noexcept {
    PGL4 current = p;
    for (std::uint32_t k = 0; k < max_iter; ++k) {
        if (isIdempotent(current, tol)) return current;
        current = newtonIdempotentStep(current);
    }
    return current;
}

// ---------------------------------------------------------------------------
// Spectral projectors, decomposition and reconstruction

PGL4 spectralProjector(const PGL4& a, double lambda_i, std::span<const double> other_lambdas) noexcept {
    // The product starts at I, so an empty other_lambdas yields the identity. For A =
    // diag(2,3,5,7) and λi = 3, the diagonal entry for 3 is (1/1)·(−2/−2)·(−4/−4) = 1, and every
    // other diagonal entry meets a zero factor.
    const PGL4 I4 = PGL4::identity();
    PGL4 product = I4;
    for (const double lambda_j : other_lambdas) {
        // One reciprocal per factor; every entry is multiplied by it.
        const double scale = 1.0 / (lambda_i - lambda_j);
        // a[k] - lambda_j * I[k], then times the reciprocal.
        PGL4 factor = vorn_kernel::internal::difference(a, I4.scale(lambda_j));
        for (std::size_t k = 0; k < 16; ++k) factor.data[k] = factor.data[k] * scale;
        product = product.mul(factor);
    }
    return product;
}

// With no eigenvalues, the request is for zero components, the loop never runs and the result is
// empty. The returned span lives in the caller's allocator, and the caller releases it.
vorn_runner::Result<std::span<SpectralComponent>> spectralDecomposition(const PGL4& a,
                                                                         std::span<const double> eigenvalues,
                                                                         vorn_runner::Allocator allocator) noexcept {
    const std::size_t n = eigenvalues.size();
    const auto components = allocator.request<SpectralComponent>(n);
    if (!components) return vorn_runner::fail(vorn_runner::Error::OutOfMemory);
    for (std::size_t i = 0; i < n; ++i) {
        // n >= 1 here, so n - 1 does not wrap; for n = 1 the request is empty.
        const auto others = allocator.request<double>(n - 1);
        if (!others) {
            // Hands back the component array before reporting the error, so a failed call keeps
            // nothing from the allocator.
            allocator.giveBack(*components);
            return vorn_runner::fail(vorn_runner::Error::OutOfMemory);
        }
        // The other eigenvalues in their given order, by position, not by value.
        std::size_t idx = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            // idx runs over 0..n−2, one slot for each eigenvalue other than i.
            vorn_runner::checkIndex(idx, others->size());
            (*others)[idx] = eigenvalues[j];
            idx += 1;
        }
        (*components)[i] = SpectralComponent{eigenvalues[i], spectralProjector(a, eigenvalues[i], *others)};
        // The scratch copy is given back at the end of each iteration, so at most one scratch
        // array is held at a time.
        allocator.giveBack(*others);
    }
    return *components;
}

PGL4 reconstructFromSpectral(std::span<const SpectralComponent> components) noexcept {
    // Starting from the zero matrix, an empty sequence returns all zeros. Each component adds λ
    // times its projector, entry by entry.
    PGL4 result = zeroMatrix();
    for (const SpectralComponent& comp : components) {
        const PGL4 weighted = comp.projector.scale(comp.eigenvalue);
        for (std::size_t k = 0; k < 16; ++k) result.data[k] = result.data[k] + weighted.data[k];
    }
    return result;
}

// ---------------------------------------------------------------------------
// Commutator and idempotent dynamics

PGL4 commutator(const PGL4& a, const PGL4& b) noexcept {
    // The result is zero whenever a and b commute, for example when both are the same matrix.
    const PGL4 ab = a.mul(b);
    const PGL4 ba = b.mul(a);
    return vorn_kernel::internal::difference(ab, ba);
}

PGL4 idempotentDynamics(const PGL4& h, const PGL4& p, double gamma) noexcept {
    const PGL4 hamiltonian_part = commutator(h, p);
    const PGL4 p2 = p.mul(p);
    // Kept as gamma * (p2 - p), not expanded: the order fixes the bits (scale()
    // forms s * entry).
    const PGL4 dissipation = vorn_kernel::internal::difference(p2, p).scale(gamma);
    return vorn_kernel::internal::difference(hamiltonian_part, dissipation);
}

// ---------------------------------------------------------------------------
// Checks

namespace {

using vorn_kernel::RowMajor4;

[[nodiscard]] PGL4 diag(double a, double b, double c, double d) noexcept {
    // Builds a matrix with the four values on the diagonal and every other entry zero.
    return PGL4::fromRowMajor(RowMajor4{{{a, 0, 0, 0}, {0, b, 0, 0}, {0, 0, c, 0}, {0, 0, 0, d}}});
}

CheckResult checkOrthogonalProjector() {
    const PGL4 p = PGL4::fromRowMajor(RowMajor4{{{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}});
    VORN_TRY(expect(isIdempotent(p, 1e-10)));
    VORN_TRY(expect(idempotentRankInt(p) == 1));
    VORN_TRY(expect(classifyArchetype(p) == ArchetypeKind::Point));
    return {};
}

CheckResult checkRank2Projector() {
    const PGL4 p = PGL4::fromRowMajor(RowMajor4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}});
    VORN_TRY(expect(isIdempotent(p, 1e-10)));
    VORN_TRY(expect(idempotentRankInt(p) == 2));
    VORN_TRY(expect(classifyArchetype(p) == ArchetypeKind::Line));
    return {};
}

CheckResult checkIdentityIdempotent() {
    const PGL4 I4 = PGL4::identity();
    VORN_TRY(expect(isIdempotent(I4, 1e-10)));
    VORN_TRY(expect(idempotentRankInt(I4) == 4));
    VORN_TRY(expect(classifyArchetype(I4) == ArchetypeKind::Identity));
    return {};
}

CheckResult checkOrthogonalProjectors() {
    const PGL4 p = diag(1, 0, 0, 0);
    const PGL4 q = diag(0, 1, 0, 0);
    VORN_TRY(expect(areOrthogonal(p, q, 1e-10)));
    return {};
}

CheckResult checkCompleteSet() {
    const PGL4 projectors[] = {diag(1, 0, 0, 0), diag(0, 1, 0, 0), diag(0, 0, 1, 0), diag(0, 0, 0, 1)};
    VORN_TRY(expect(isCompleteSet(projectors, 1e-10)));
    return {};
}

CheckResult checkComplement() {
    const PGL4 p = diag(1, 0, 0, 0);
    const PGL4 q = complement(p);
    VORN_TRY(expect(isIdempotent(q, 1e-10)));
    VORN_TRY(expect(idempotentRankInt(q) == 3));
    VORN_TRY(expect(areOrthogonal(p, q, 1e-10)));
    return {};
}

CheckResult checkSpectralProjector() {
    const PGL4 A = diag(2, 3, 5, 7);
    constexpr double others[] = {2.0, 5.0, 7.0};
    const PGL4 E = spectralProjector(A, 3.0, others);
    VORN_TRY(expect(isIdempotent(E, 1e-8)));
    VORN_TRY(expectApproxEqAbs(idempotentRank(E), 1.0, 1e-8));
    // E keeps only the component that belongs to eigenvalue 3, so (1,1,1,1) maps to (0,1,0,0).
    const HomVec4 r = E.apply(HomVec4::init(1, 1, 1, 1));
    VORN_TRY(expectApproxEqAbs(r.x, 0.0, 1e-8));
    VORN_TRY(expectApproxEqAbs(r.y, 1.0, 1e-8));
    VORN_TRY(expectApproxEqAbs(r.z, 0.0, 1e-8));
    VORN_TRY(expectApproxEqAbs(r.w, 0.0, 1e-8));
    return {};
}

CheckResult checkSpectralDecomposition() {
    const PGL4 A = diag(2, 3, 5, 7);
    // Released by its destructor on every way out; it owns the result sequence.
    vorn_runner::Arena arena(vorn_runner::checkAllocator());
    constexpr double eigenvalues[] = {2.0, 3.0, 5.0, 7.0};
    const auto components = spectralDecomposition(A, eigenvalues, arena.allocator());
    VORN_TRY(components);
    const PGL4 R = reconstructFromSpectral(*components);
    for (std::size_t k = 0; k < 16; ++k) VORN_TRY(expectApproxEqAbs(R.data[k], A.data[k], 1e-8));
    return {};
}

CheckResult checkCommutatorSelf() {
    const PGL4 a = vorn_kernel::pglScale(2, 3, 4);
    const PGL4 c = commutator(a, a);
    for (std::size_t i = 0; i < 16; ++i) VORN_TRY(expectApproxEqAbs(c.data[i], 0.0, 1e-10));
    return {};
}

CheckResult checkCommutatorAntisymmetric() {
    const PGL4 a = vorn_kernel::pglScale(2, 3, 4);
    const PGL4 b = vorn_kernel::pglTranslate(1, 2, 3);
    const PGL4 ab = commutator(a, b);
    const PGL4 ba = commutator(b, a);
    for (std::size_t i = 0; i < 16; ++i) VORN_TRY(expectApproxEqAbs(ab.data[i], -ba.data[i], 1e-10));
    return {};
}

CheckResult checkNewtonProjection() {
    const PGL4 p =
        PGL4::fromRowMajor(RowMajor4{{{0.9, 0.1, 0, 0}, {0, 0.1, 0, 0}, {0, 0, 0.05, 0}, {0, 0, 0, 0.05}}});
    // Iterates at most 20 times toward a tolerance of 1e-8, then judges the result against the
    // looser 1e-4, which also covers a last step that was never tested.
    const PGL4 projected = projectToIdempotent(p, 20, 1e-8);
    VORN_TRY(expect(isIdempotent(projected, 1e-4)));
    return {};
}

CheckResult checkDynamics() {
    const PGL4 p = PGL4::fromRowMajor(RowMajor4{{{0.8, 0.2, 0, 0}, {0, 0.3, 0, 0}, {0, 0, 0.1, 0}, {0, 0, 0, 0.1}}});
    const PGL4 h = PGL4::identity();
    const PGL4 dpdt = idempotentDynamics(h, p, 1.0);
    const PGL4 p2 = p.mul(p);
    // Since h is the identity, only the dissipation term remains, and its negation is the expected
    // value.
    const double expected_11 = -(p2.get(0, 0) - p.get(0, 0));
    VORN_TRY(expectApproxEqAbs(dpdt.get(0, 0), expected_11, 1e-10));
    return {};
}

// The runner runs these checks in table order and reports each one by the name given here.
constexpr vorn_runner::Check kChecks[] = {
    {"vorn_idempotent.test.Idempotent: orthogonal projector P² = P", &checkOrthogonalProjector},
    {"vorn_idempotent.test.Idempotent: rank-2 projector (Line archetype)", &checkRank2Projector},
    {"vorn_idempotent.test.Idempotent: I is idempotent (Identity archetype)", &checkIdentityIdempotent},
    {"vorn_idempotent.test.Idempotent: orthogonal projectors P·Q = 0", &checkOrthogonalProjectors},
    {"vorn_idempotent.test.Idempotent: complete set P₁+P₂+P₃+P₄ = I", &checkCompleteSet},
    {"vorn_idempotent.test.Idempotent: complement Q = I−P is idempotent", &checkComplement},
    {"vorn_idempotent.test.Idempotent: spectral projector for diagonal matrix", &checkSpectralProjector},
    {"vorn_idempotent.test.Idempotent: spectral decomposition reconstructs A", &checkSpectralDecomposition},
    {"vorn_idempotent.test.Idempotent: commutator [A,A] = 0", &checkCommutatorSelf},
    {"vorn_idempotent.test.Idempotent: commutator [A,B] = −[B,A]", &checkCommutatorAntisymmetric},
    {"vorn_idempotent.test.Idempotent: Newton projection converges to idempotent", &checkNewtonProjection},
    {"vorn_idempotent.test.Idempotent: dynamics dP/dt with γ>0 drives toward idempotent", &checkDynamics},
};

}  // namespace

// Returns a view of the static table, so the span stays valid for the whole program.
std::span<const vorn_runner::Check> checks() noexcept { return kChecks; }

}  // namespace vorn_idempotent
