// Idempotent algebra on 4x4 matrices: residuals and idempotency tests, trace and
// rank, classification, complements, orthogonality and complete sets, Newton
// purification, spectral projectors and decomposition, commutators and the
// idempotent dynamics. All matrix arithmetic goes through the kernel's PGL4.
//
// Everything here takes and returns values and never fails, except
// spectralDecomposition, the one operation that allocates. Tolerances are
// absolute and tested strictly (residual < tol); they are not validated, so 0, a
// negative tolerance or NaN fails every test. Entry i of a matrix is data[i].
#pragma once

#include <cstdint>
#include <span>

#include "vorn/allocator.hpp"
#include "vorn/errors.hpp"
#include "vorn/run.hpp"
#include "vorn_kernel.hpp"

namespace vorn_idempotent {

using vorn_kernel::PGL4;

// What an idempotent projects onto, by its rank.
enum class ArchetypeKind : std::uint8_t { Null = 0, Point = 1, Line = 2, Plane = 3, Identity = 4 };

// Largest |a[i] - b[i]|, from +0.0, NaN differences skipped: never NaN, maybe +inf.
[[nodiscard]] double residualNorm(const PGL4& a, const PGL4& b) noexcept;
// residualNorm(p*p, p) < tol.
[[nodiscard]] bool isIdempotent(const PGL4& p, double tol) noexcept;
// (((0.0 + m00) + m11) + m22) + m33.
[[nodiscard]] double trace(const PGL4& m) noexcept;
[[nodiscard]] double idempotentRank(const PGL4& p) noexcept;
// The trace rounded half away from zero (0.5 -> 1, 2.5 -> 3, -0.3 -> 0). A trace
// whose rounding is not in 0..2^32-1 (t <= -0.5, t >= 2^32 - 0.5, NaN, infinite)
// gives 0, the rank of the Null archetype.
[[nodiscard]] std::uint32_t idempotentRankInt(const PGL4& p) noexcept;
// By the rounded trace alone: 0 Null, 1 Point, 2 Line, 3 Plane, 4 Identity, else Null.
[[nodiscard]] ArchetypeKind classifyArchetype(const PGL4& p) noexcept;
// I - p, entrywise.
[[nodiscard]] PGL4 complement(const PGL4& p) noexcept;
// p*q and q*p both within tol of the zero matrix.
[[nodiscard]] bool areOrthogonal(const PGL4& p, const PGL4& q, double tol) noexcept;
// Not empty and the sum (from the first member) within tol of the identity.
[[nodiscard]] bool isCompleteSet(std::span<const PGL4> projectors, double tol) noexcept;
// 3*(p*p) - 2*((p*p)*p), entrywise.
[[nodiscard]] PGL4 newtonIdempotentStep(const PGL4& p) noexcept;
// At most max_iter purification steps, each preceded by the test at tol; returns
// the first iterate that passes, or the last one untested (it may not converge).
[[nodiscard]] PGL4 projectToIdempotent(const PGL4& p, std::uint32_t max_iter, double tol) noexcept;

// One term of a spectral decomposition: the eigenvalue as supplied and its
// projector. No invariant.
struct SpectralComponent {
    double eigenvalue;
    PGL4 projector;
};

// Product over lambda_j of (a - lambda_j*I) * (1 / (lambda_i - lambda_j)), the
// accumulated product on the left. Nothing is tested: a repeated eigenvalue gives
// non-finite entries.
[[nodiscard]] PGL4 spectralProjector(const PGL4& a, double lambda_i, std::span<const double> other_lambdas) noexcept;
// One component per eigenvalue, in order; the sequence comes from `allocator` and
// belongs to the caller, who gives it back there. Besides it, one scratch block of
// n - 1 doubles per eigenvalue is held at a time. OutOfMemory leaves nothing held.
[[nodiscard]] vorn_runner::Result<std::span<SpectralComponent>> spectralDecomposition(
    const PGL4& a, std::span<const double> eigenvalues, vorn_runner::Allocator allocator) noexcept;
// Sum of eigenvalue * projector, from +0.0.
[[nodiscard]] PGL4 reconstructFromSpectral(std::span<const SpectralComponent> components) noexcept;

// a*b - b*a.
[[nodiscard]] PGL4 commutator(const PGL4& a, const PGL4& b) noexcept;
// [h, p] - gamma * (p*p - p).
[[nodiscard]] PGL4 idempotentDynamics(const PGL4& h, const PGL4& p, double gamma) noexcept;

// The module's checks in table order.
[[nodiscard]] std::span<const vorn_runner::Check> checks() noexcept;

}  // namespace vorn_idempotent
