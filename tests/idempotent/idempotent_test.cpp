// Tests of the idempotent algebra. Results whose bits are fixed by the order of
// operations are compared as bit patterns; a tolerance appears only where the
// value, not its last bits, is the point.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "matrix_bits.hpp"
#include "refusing_allocator.hpp"
#include "vorn/allocator.hpp"
#include "vorn_idempotent.hpp"
#include "vorn_kernel.hpp"

namespace {

using vorn_idempotent::ArchetypeKind;
using vorn_idempotent::SpectralComponent;
using vorn_kernel::PGL4;
using vorn_kernel::RowMajor4;
namespace vi = vorn_idempotent;

using namespace vorn_test;

const PGL4 kZero = diag(0, 0, 0, 0);
const PGL4 kI = PGL4::identity();
const PGL4 kP1 = diag(1, 0, 0, 0);
// Single 1 at row 0, column 1: kE01 * kP1 = 0 but kP1 * kE01 = kE01.
const PGL4 kE01 = PGL4::fromRowMajor(RowMajor4{{{0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}});
// General, non-symmetric matrices whose products round.
const PGL4 kG = PGL4::fromRowMajor(RowMajor4{{{5, 1, 2, 0}, {0.7, 11, 3, 1}, {1, 2, 13, 0.1}, {0, 0.3, 1, 17}}});
const PGL4 kH =
    PGL4::fromRowMajor(RowMajor4{{{0.3, 1.7, 0, 0.2}, {0.1, 0.9, 0.4, 0}, {0, 0.6, 1.1, 0.5}, {0.7, 0, 0.2, 0.8}}});
const PGL4 kP =
    PGL4::fromRowMajor(RowMajor4{{{0.8, 0.2, 0.1, 0}, {0.05, 0.3, 0, 0.2}, {0, 0.1, 0.1, 0.3}, {0.2, 0, 0.4, 0.1}}});
// The matrix that the Newton-projection check purifies.
const PGL4 kNewton =
    PGL4::fromRowMajor(RowMajor4{{{0.9, 0.1, 0, 0}, {0, 0.1, 0, 0}, {0, 0, 0.05, 0}, {0, 0, 0, 0.05}}});

// ---------------------------------------------------------------------------
// Residuals and tolerances

TEST(ResidualNorm, MaximumSkipsNaNAndKeepsInfinity) {
    struct Case {
        const char* what;
        PGL4 a;
        PGL4 b;
        double expected;
    };
    const PGL4 odd = withEntry(withEntry(kI, 1, kNaN), 2, kInf);
    const Case cases[] = {
        {"identical", kG, kG, 0.0},
        {"identical with NaN and inf entries", odd, odd, 0.0},
        {"negative zero against positive zero", filled(-0.0), kZero, 0.0},
        {"+inf against a finite entry", withEntry(kI, 3, kInf), kI, kInf},
        {"+inf against -inf", withEntry(kZero, 3, kInf), withEntry(kZero, 3, -kInf), kInf},
        {"NaN before the largest difference", withEntry(withEntry(kZero, 0, kNaN), 7, -2.5), withEntry(kZero, 4, 1), 2.5},
        {"NaN after the largest difference", withEntry(withEntry(kZero, 2, -2.5), 9, kNaN), withEntry(kZero, 4, 1), 2.5},
        {"all NaN against anything", filled(kNaN), diag(1, 2, 3, 4), 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(vi::residualNorm(c.a, c.b)), bits(c.expected)) << c.what;
        EXPECT_EQ(bits(vi::residualNorm(c.b, c.a)), bits(c.expected)) << c.what << " (swapped)";
    }
}

TEST(Tolerance, AllNaNMatrixPassesEveryTestAtPositiveTolerance) {
    const PGL4 n = filled(kNaN);
    const PGL4 other = diag(1, 2, 3, 4);
    for (const double tol : {1e-300, 1e-10, 1.0}) {
        EXPECT_TRUE(vi::isIdempotent(n, tol)) << tol;
        EXPECT_TRUE(vi::areOrthogonal(n, other, tol)) << tol;
        EXPECT_TRUE(vi::areOrthogonal(other, n, tol)) << tol;
        const PGL4 set1[] = {n, other};
        const PGL4 set2[] = {other, n};
        EXPECT_TRUE(vi::isCompleteSet(set1, tol)) << tol;
        EXPECT_TRUE(vi::isCompleteSet(set2, tol)) << tol;
    }
}

TEST(Tolerance, InfiniteResidualFailsEveryTolerance) {
    for (const double tol : {1.0, std::numeric_limits<double>::max(), kInf}) {
        // The square overflows: |inf - 1e200| = inf.
        EXPECT_FALSE(vi::isIdempotent(diag(1e200, 0, 0, 0), tol)) << tol;
        EXPECT_FALSE(vi::areOrthogonal(kI, diag(kInf, 0, 0, 0), tol)) << tol;
        const PGL4 set[] = {withEntry(kI, 0, kInf)};
        EXPECT_FALSE(vi::isCompleteSet(set, tol)) << tol;
    }
}

TEST(Tolerance, ZeroNegativeAndNaNFailEveryTest) {
    const PGL4 single[] = {kI};
    for (const double tol : {0.0, -0.0, -1.0, -kInf, kNaN}) {
        for (const PGL4& m : {kZero, kI, kP1}) EXPECT_FALSE(vi::isIdempotent(m, tol)) << tol;
        EXPECT_FALSE(vi::areOrthogonal(kZero, kI, tol)) << tol;
        EXPECT_FALSE(vi::isCompleteSet(single, tol)) << tol;
    }
    // The same inputs pass at the smallest sensible tolerance.
    for (const PGL4& m : {kZero, kI, kP1}) EXPECT_TRUE(vi::isIdempotent(m, 1e-300));
    EXPECT_TRUE(vi::areOrthogonal(kZero, kI, 1e-300));
    EXPECT_TRUE(vi::isCompleteSet(single, 1e-300));
}

// ---------------------------------------------------------------------------
// Trace, rank and classification

TEST(Trace, SumsTheDiagonalInOrderFromPositiveZero) {
    EXPECT_EQ(bits(vi::trace(kI)), bits(4.0));
    // ((1e16 + 1) - 1e16) + 1 = 1 in this order; another order gives 0 or 2.
    EXPECT_EQ(bits(vi::trace(diag(1e16, 1, -1e16, 1))), bits(1.0));
    EXPECT_EQ(bits(vi::trace(diag(-0.0, -0.0, -0.0, -0.0))), bits(0.0));
    EXPECT_EQ(bits(vi::idempotentRank(diag(1e16, 1, -1e16, 1))), bits(1.0));
}

TEST(Rank, RoundsTiesAwayAndGivesZeroOutOfRange) {
    struct Case {
        double trace;
        std::uint32_t rank;
        ArchetypeKind kind;
    };
    const double below_half = std::nextafter(0.5, 0.0);  // 0.49999999999999994
    const double top = 4294967295.5;                     // 2^32 - 0.5
    const Case cases[] = {
        {0.0, 0, ArchetypeKind::Null},
        {below_half, 0, ArchetypeKind::Null},
        {0.5, 1, ArchetypeKind::Point},
        {std::nextafter(1.5, 0.0), 1, ArchetypeKind::Point},
        {1.5, 2, ArchetypeKind::Line},
        {2.5, 3, ArchetypeKind::Plane},
        {3.5, 4, ArchetypeKind::Identity},
        {std::nextafter(4.5, 0.0), 4, ArchetypeKind::Identity},
        {4.5, 5, ArchetypeKind::Null},
        {-0.3, 0, ArchetypeKind::Null},
        {-below_half, 0, ArchetypeKind::Null},
        // Out of range: 0, whatever the size or sign, and never a wrapped value.
        {-0.5, 0, ArchetypeKind::Null},
        {-4.0, 0, ArchetypeKind::Null},
        {std::nextafter(top, 0.0), 4294967295u, ArchetypeKind::Null},
        {top, 0, ArchetypeKind::Null},
        {4294967297.0, 0, ArchetypeKind::Null},
        {1e300, 0, ArchetypeKind::Null},
        {kInf, 0, ArchetypeKind::Null},
        {-kInf, 0, ArchetypeKind::Null},
        {kNaN, 0, ArchetypeKind::Null},
    };
    for (const Case& c : cases) {
        const PGL4 m = diag(c.trace, 0, 0, 0);
        EXPECT_EQ(vi::idempotentRankInt(m), c.rank) << c.trace;
        EXPECT_EQ(vi::classifyArchetype(m), c.kind) << c.trace;
    }
}

TEST(Classify, ByTraceAloneWithoutTestingIdempotency) {
    struct Case {
        const char* what;
        PGL4 m;
        ArchetypeKind kind;
    };
    const Case cases[] = {
        {"zero", kZero, ArchetypeKind::Null},
        {"0.5 I, trace 2", diag(0.5, 0.5, 0.5, 0.5), ArchetypeKind::Line},
        {"2 I, trace 8", diag(2, 2, 2, 2), ArchetypeKind::Null},
        {"-I", diag(-1, -1, -1, -1), ArchetypeKind::Null},
        {"NaN on the diagonal", diag(1, kNaN, 1, 1), ArchetypeKind::Null},
        {"not idempotent, trace 1",
         PGL4::fromRowMajor(RowMajor4{{{0.2, 5, 0, 0}, {3, 0.3, 0, 0}, {0, 0, 0.5, 7}, {0, 0, 0, 0}}}),
         ArchetypeKind::Point},
        {"unit diagonal projectors, rank 3", diag(0, 1, 1, 1), ArchetypeKind::Plane},
    };
    for (const Case& c : cases) EXPECT_EQ(vi::classifyArchetype(c.m), c.kind) << c.what;
}

// ---------------------------------------------------------------------------
// Complement, orthogonality, complete sets

TEST(Complement, IdentityMinusEntrywiseWithPositiveZeros) {
    struct Case {
        const char* what;
        PGL4 p;
        PGL4 expected;
    };
    const Case cases[] = {
        {"identity", kI, filled(0.0)},
        {"zero", kZero, kI},
        {"diag(1,0,0,0)", kP1, diag(0, 1, 1, 1)},
        {"general with negative zeros",
         PGL4::fromRowMajor(RowMajor4{{{0.25, -0.0, 3, 0}, {-0.0, 2, 0, -1.5}, {0, 0, 1, 0}, {7, 0, -0.0, -1}}}),
         PGL4::fromRowMajor(RowMajor4{{{0.75, 0, -3, 0}, {0, -1, 0, 1.5}, {0, 0, 0, 0}, {-7, 0, 0, 2}}})},
    };
    for (const Case& c : cases) EXPECT_TRUE(sameMatrix(c.expected, vi::complement(c.p))) << c.what;
}

TEST(Orthogonal, BothProductsMustVanish) {
    struct Case {
        const char* what;
        PGL4 p;
        PGL4 q;
        bool expected;
    };
    const Case cases[] = {
        {"E01, P1: only E01*P1 vanishes", kE01, kP1, false},
        {"P1, E01: only E01*P1 vanishes", kP1, kE01, false},
        {"P1 with itself", kP1, kP1, false},
        {"zero, general", kZero, kG, true},
        {"general, zero", kG, kZero, true},
        {"P1, P2", kP1, diag(0, 1, 0, 0), true},
        {"P1, its complement", kP1, diag(0, 1, 1, 1), true},
    };
    for (const Case& c : cases) EXPECT_EQ(vi::areOrthogonal(c.p, c.q, 1e-10), c.expected) << c.what;
    // Each of the two tests is strict: a residual of 1 fails a tolerance of 1,
    // whichever product it is in, and passes the next double above.
    const double above_one = std::nextafter(1.0, 2.0);
    EXPECT_FALSE(vi::areOrthogonal(kE01, kP1, 1.0));  // E01*P1 = 0, P1*E01 = E01
    EXPECT_FALSE(vi::areOrthogonal(kP1, kE01, 1.0));  // P1*E01 = E01
    EXPECT_TRUE(vi::areOrthogonal(kE01, kP1, above_one));
    EXPECT_TRUE(vi::areOrthogonal(kP1, kE01, above_one));
}

TEST(CompleteSet, SumFromTheFirstMemberAgainstTheIdentity) {
    struct Case {
        const char* what;
        std::vector<PGL4> set;
        bool expected;
    };
    const PGL4 half = diag(0.5, 0.5, 0.5, 0.5);
    const PGL4 big = diag(1e16, 0, 0, 0);
    const PGL4 negBig = diag(-1e16, 0, 0, 0);
    const Case cases[] = {
        {"empty", {}, false},
        {"two halves, not idempotent", {half, half}, true},
        {"identity alone", {kI}, true},
        {"three unit projectors", {kP1, diag(0, 1, 0, 0), diag(0, 0, 1, 0)}, false},
        {"four unit projectors", {kP1, diag(0, 1, 0, 0), diag(0, 0, 1, 0), diag(0, 0, 0, 1)}, true},
        // (1e16 - 1e16) + 1 = 1, but (1 - 1e16) + 1e16 = 0: summed in sequence order.
        {"cancelling pair first", {big, negBig, kI}, true},
        {"cancelling pair last", {kI, negBig, big}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(vi::isCompleteSet(c.set, 1e-10), c.expected) << c.what;
    EXPECT_FALSE(vi::isCompleteSet({}, kInf));
}

// ---------------------------------------------------------------------------
// Purification

TEST(NewtonStep, ThreeSquareMinusTwoCube) {
    for (const PGL4& fixed : {kI, kZero, diag(0.5, 0.5, 0.5, 0.5)})
        EXPECT_TRUE(sameMatrix(fixed, vi::newtonIdempotentStep(fixed)));
    // The cube is (p*p)*p, not p*(p*p): their bits differ for this matrix.
    const PGL4 p2 = kP.mul(kP);
    const PGL4 cube = p2.mul(kP);
    PGL4 expected{};
    for (std::size_t i = 0; i < 16; ++i) expected.data[i] = (3.0 * p2.data[i]) - (2.0 * cube.data[i]);
    EXPECT_TRUE(sameMatrix(expected, vi::newtonIdempotentStep(kP)));
    // The input discriminates: p*(p*p), and 3p^2 - 2p^3 regrouped as p^2*(3 - 2p)
    // entry by entry or as (3*p2 - cube) - cube, give other bits.
    const PGL4 other_cube = kP.mul(p2);
    PGL4 other{};
    for (std::size_t i = 0; i < 16; ++i) other.data[i] = (3.0 * p2.data[i]) - (2.0 * other_cube.data[i]);
    ASSERT_FALSE(sameMatrix(expected, other));
    PGL4 split{};
    for (std::size_t i = 0; i < 16; ++i) split.data[i] = ((3.0 * p2.data[i]) - cube.data[i]) - cube.data[i];
    ASSERT_FALSE(sameMatrix(expected, split));
}

std::vector<PGL4> iterates(const PGL4& p, std::size_t steps) {
    std::vector<PGL4> out{p};
    for (std::size_t k = 0; k < steps; ++k) out.push_back(vi::newtonIdempotentStep(out.back()));
    return out;
}

TEST(Projection, TestsBeforeEachStepAndNotAfterTheLast) {
    const std::vector<PGL4> s = iterates(kNewton, 5);
    // The fourth iterate is the first to pass at 1e-8.
    ASSERT_FALSE(vi::isIdempotent(s[3], 1e-8));
    ASSERT_TRUE(vi::isIdempotent(s[4], 1e-8));
    struct Case {
        std::uint32_t max_iter;
        std::size_t steps;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 4}, {20, 4}};
    for (const Case& c : cases)
        EXPECT_TRUE(sameMatrix(s[c.steps], vi::projectToIdempotent(kNewton, c.max_iter, 1e-8))) << c.max_iter;
    EXPECT_NEAR(vi::trace(s[4]), 1.0, 1e-4);
    // An input that passes the first test comes back untouched, though a step
    // would still change its bits.
    ASSERT_FALSE(sameMatrix(s[4], s[5]));
    EXPECT_TRUE(sameMatrix(s[4], vi::projectToIdempotent(s[4], 20, 1e-8)));
}

TEST(Projection, FixedPointsComeBackUnchanged) {
    // 0.5 I is a repelling fixed point (residual 0.25); the identity passes at once.
    const PGL4 half = diag(0.5, 0.5, 0.5, 0.5);
    EXPECT_TRUE(sameMatrix(half, vi::projectToIdempotent(half, 20, 1e-6)));
    EXPECT_FALSE(vi::isIdempotent(half, 0.25));
    EXPECT_TRUE(sameMatrix(kI, vi::projectToIdempotent(kI, 20, 1e-6)));
}

TEST(Projection, NegatedIdentityOverflowsAndIsReturned) {
    const PGL4 negI = diag(-1, -1, -1, -1);
    const std::vector<PGL4> s = iterates(negI, 7);
    ASSERT_FALSE(vi::isIdempotent(s[6], 1e-6));
    const PGL4 r = vi::projectToIdempotent(negI, 20, 1e-6);
    EXPECT_TRUE(sameMatrix(s[7], r));
    for (std::size_t row = 0; row < 4; ++row)
        for (std::size_t col = 0; col < 4; ++col) {
            if (row == col) EXPECT_EQ(bits(r.get(row, col)), bits(kInf));
            else EXPECT_TRUE(std::isnan(r.get(row, col)));
        }
    EXPECT_EQ(vi::classifyArchetype(r), ArchetypeKind::Null);
}

// ---------------------------------------------------------------------------
// Spectral projectors

TEST(SpectralProjector, EmptyOthersGiveTheIdentity) {
    for (const double lambda : {3.0, kNaN}) EXPECT_TRUE(sameMatrix(kI, vi::spectralProjector(kG, lambda, {})));
}

TEST(SpectralProjector, DiagonalInAnyOrderOfTheOthers) {
    const PGL4 a = diag(2, 3, 5, 7);
    std::array<double, 3> others = {2, 5, 7};
    do {
        const PGL4 e = vi::spectralProjector(a, 3.0, others);
        EXPECT_TRUE(sameMatrix(diag(0, 1, 0, 0), e)) << others[0] << others[1] << others[2];
        const vorn_kernel::HomVec4 r = e.apply(vorn_kernel::HomVec4::init(1, 1, 1, 1));
        EXPECT_EQ(bits(r.x), bits(0.0));
        EXPECT_EQ(bits(r.y), bits(1.0));
        EXPECT_EQ(bits(r.z), bits(0.0));
        EXPECT_EQ(bits(r.w), bits(0.0));
    } while (std::next_permutation(others.begin(), others.end()));
}

TEST(SpectralProjector, MultipliesByTheReciprocal) {
    // One factor: I * factor reproduces it, so the entries are (a - 1 I) * (1/3);
    // dividing by 3 instead changes the bits of one of them.
    const double others[] = {1.0};
    PGL4 expected{};
    for (std::size_t k = 0; k < 16; ++k) expected.data[k] = (kG.data[k] - 1.0 * kI.data[k]) * (1.0 / 3.0);
    EXPECT_TRUE(sameMatrix(expected, vi::spectralProjector(kG, 4.0, others)));
    // The input discriminates: dividing by the difference gives other bits.
    PGL4 divided{};
    for (std::size_t k = 0; k < 16; ++k) divided.data[k] = (kG.data[k] - 1.0 * kI.data[k]) / 3.0;
    ASSERT_FALSE(sameMatrix(expected, divided));
}

TEST(SpectralProjector, AccumulatesOnTheLeft) {
    // Two factors of a general matrix: product * factor, not factor * product.
    const double others[] = {1.0, 2.5};
    const double lambda_i = 4.0;
    PGL4 product = kI;
    PGL4 reversed = kI;
    for (const double lambda_j : others) {
        const double scale = 1.0 / (lambda_i - lambda_j);
        PGL4 factor{};
        for (std::size_t k = 0; k < 16; ++k) factor.data[k] = (kG.data[k] - lambda_j * kI.data[k]) * scale;
        product = product.mul(factor);
        reversed = factor.mul(reversed);
    }
    EXPECT_TRUE(sameMatrix(product, vi::spectralProjector(kG, lambda_i, others)));
    ASSERT_FALSE(sameMatrix(product, reversed));
    // The sign of each difference: lambda_i - lambda_j.
    EXPECT_TRUE(sameMatrix(diag(1, 0, 0, 0), vi::spectralProjector(diag(2, 3, 5, 7), 2.0, std::vector<double>{3, 5, 7})));
}

TEST(SpectralProjector, RepeatedEigenvalueGivesNaNWithoutError) {
    const PGL4 a = diag(2, 3, 5, 7);
    const std::vector<std::vector<double>> cases = {{3.0}, {2.0, 3.0}};
    for (const auto& others : cases) {
        const PGL4 e = vi::spectralProjector(a, 3.0, others);
        for (const double x : e.data) EXPECT_TRUE(std::isnan(x)) << others.size();
    }
}

// ---------------------------------------------------------------------------
// Decomposition: allocator traffic

// Forwards to a leak-checking allocator and records the most blocks it held.
// Blocks start zeroed, so that a scratch entry left unwritten shows in a result.
struct Watch {
    vorn_runner::LeakCheckingAllocator* leak;
    std::size_t max_held = 0;

    vorn_runner::Allocator allocator() { return {this, &allocateFn, &deallocateFn}; }
    static void* allocateFn(void* ctx, std::size_t bytes, std::size_t alignment) {
        auto* self = static_cast<Watch*>(ctx);
        const vorn_runner::Allocator parent = self->leak->allocator();
        void* block = parent.allocate(parent.context, bytes, alignment);
        if (block != nullptr) std::memset(block, 0, bytes);
        self->max_held = std::max(self->max_held, self->leak->heldBlocks());
        return block;
    }
    static void deallocateFn(void* ctx, void* block, std::size_t bytes, std::size_t alignment) {
        const vorn_runner::Allocator parent = static_cast<Watch*>(ctx)->leak->allocator();
        parent.deallocate(parent.context, block, bytes, alignment);
    }
};

TEST(SpectralDecomposition, AllocatorTrafficAndOutOfMemory) {
    const PGL4 a = diag(2, 3, 5, 7);
    const double values[] = {2, 3, 5, 7};
    struct Case {
        std::size_t n;
        std::size_t refuse_at;  // 0: never
        bool ok;
        std::size_t requests;
    };
    const Case cases[] = {
        {0, 0, true, 0}, {1, 0, true, 1},  {2, 0, true, 3},  {4, 0, true, 5},  {1, 2, true, 1},
        {4, 1, false, 1}, {4, 2, false, 2}, {4, 3, false, 3}, {4, 5, false, 5}, {2, 3, false, 3},
    };
    for (const Case& c : cases) {
        vorn_runner::LeakCheckingAllocator leak;
        Watch watch{&leak};
        vorn_runner::RefusingAllocator refusing(watch.allocator(), c.refuse_at);
        const auto r = vi::spectralDecomposition(a, std::span<const double>(values, c.n), refusing.allocator());
        EXPECT_EQ(refusing.requests(), c.requests) << c.n << " refuse " << c.refuse_at;
        EXPECT_LE(watch.max_held, 2u) << c.n << " refuse " << c.refuse_at;
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << c.n << " refuse " << c.refuse_at;
            EXPECT_EQ(r->size(), c.n);
            EXPECT_EQ(leak.heldBlocks(), c.n == 0 ? 0u : 1u);
            refusing.allocator().giveBack(*r);
        } else {
            ASSERT_FALSE(r.has_value()) << c.n << " refuse " << c.refuse_at;
            EXPECT_EQ(r.error(), vorn_runner::Error::OutOfMemory);
        }
        EXPECT_EQ(leak.heldBlocks(), 0u) << c.n << " refuse " << c.refuse_at;
    }
}

// Decomposes with a leak-checking allocator, copies the components out and
// gives the sequence back.
std::vector<SpectralComponent> decompose(const PGL4& a, std::span<const double> values) {
    vorn_runner::LeakCheckingAllocator leak;
    Watch watch{&leak};
    const auto r = vi::spectralDecomposition(a, values, watch.allocator());
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    std::vector<SpectralComponent> out(r->begin(), r->end());
    watch.allocator().giveBack(*r);
    EXPECT_EQ(leak.heldBlocks(), 0u);
    return out;
}

TEST(SpectralDecomposition, ComponentsFollowTheGivenOrder) {
    const PGL4 a = diag(2, 3, 5, 7);
    const double values[] = {7, 2, 5, 3};
    const PGL4 projectors[] = {diag(0, 0, 0, 1), diag(1, 0, 0, 0), diag(0, 0, 1, 0), diag(0, 1, 0, 0)};
    const std::vector<SpectralComponent> comps = decompose(a, values);
    ASSERT_EQ(comps.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bits(comps[i].eigenvalue), bits(values[i])) << i;
        EXPECT_TRUE(sameMatrix(projectors[i], comps[i].projector)) << i;
    }
    EXPECT_TRUE(sameMatrix(a, vi::reconstructFromSpectral(comps)));
}

TEST(SpectralDecomposition, SingleAndRepeatedEigenvalues) {
    const PGL4 a = diag(2, 3, 5, 7);
    const double single[] = {2.5};
    const std::vector<SpectralComponent> one = decompose(a, single);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(bits(one[0].eigenvalue), bits(2.5));
    EXPECT_TRUE(sameMatrix(kI, one[0].projector));
    EXPECT_TRUE(sameMatrix(diag(2.5, 2.5, 2.5, 2.5), vi::reconstructFromSpectral(one)));

    const double repeated[] = {3, 3};
    const std::vector<SpectralComponent> two = decompose(a, repeated);
    ASSERT_EQ(two.size(), 2u);
    for (const SpectralComponent& c : two)
        for (const double x : c.projector.data) EXPECT_TRUE(std::isnan(x));
}

TEST(SpectralDecomposition, ReconstructsFromValuesThatAreNotEigenvalues) {
    const PGL4 a = diag(2, 3, 5, 7);
    const double values[] = {1, 4};
    EXPECT_TRUE(sameMatrix(a, vi::reconstructFromSpectral(decompose(a, values))));
}

// ---------------------------------------------------------------------------
// Reconstruction

TEST(Reconstruct, SumsInOrderFromPositiveZero) {
    struct Case {
        const char* what;
        std::vector<SpectralComponent> comps;
        PGL4 expected;
    };
    PGL4 infDiag = filled(kNaN);
    for (std::size_t i = 0; i < 4; ++i) infDiag.set(i, i, kInf);
    const Case cases[] = {
        {"empty", {}, filled(0.0)},
        {"(-1, I): +0.0 off the diagonal", {{-1.0, kI}}, diag(-1, -1, -1, -1)},
        // ((0 + 1e16) - 1e16) + 1 = 1; the reverse order gives 0.
        {"cancelling terms first", {{1e16, kI}, {-1e16, kI}, {1.0, kI}}, kI},
        {"infinite eigenvalue", {{kInf, kI}}, infDiag},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(sameMatrix(c.expected, vi::reconstructFromSpectral(c.comps))) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Commutator and dynamics

TEST(Commutator, VanishesForCommutingPairs) {
    const PGL4 s = vorn_kernel::pglScale(2, 3, 4);
    const std::pair<PGL4, PGL4> cases[] = {{s, s}, {kG, kG}, {kH, kH}, {kI, kG}, {kG, kI}};
    for (const auto& [a, b] : cases) EXPECT_TRUE(sameMatrix(filled(0.0), vi::commutator(a, b)));
}

TEST(Commutator, ScaleAgainstTranslate) {
    const PGL4 c = vi::commutator(vorn_kernel::pglScale(2, 3, 4), vorn_kernel::pglTranslate(1, 2, 3));
    const PGL4 expected = PGL4::fromRowMajor(RowMajor4{{{0, 0, 0, 1}, {0, 0, 0, 4}, {0, 0, 0, 9}, {0, 0, 0, 0}}});
    EXPECT_TRUE(sameMatrix(expected, c));
}

TEST(Commutator, Antisymmetric) {
    const std::pair<PGL4, PGL4> cases[] = {
        {kG, kH}, {kH, kP}, {vorn_kernel::pglScale(2, 3, 4), vorn_kernel::pglTranslate(1, 2, 3)}};
    for (const auto& [a, b] : cases) {
        const PGL4 ab = vi::commutator(a, b);
        const PGL4 ba = vi::commutator(b, a);
        for (std::size_t i = 0; i < 16; ++i) {
            // Where both products agree, both entries are +0.0.
            if (ab.data[i] == 0.0) {
                EXPECT_EQ(bits(ab.data[i]), bits(0.0)) << i;
                EXPECT_EQ(bits(ba.data[i]), bits(0.0)) << i;
            } else {
                EXPECT_EQ(bits(ba.data[i]), bits(-ab.data[i])) << i;
            }
        }
    }
}

TEST(Dynamics, CommutatorMinusGammaTimesDifference) {
    // gamma * (p2 - p), not gamma * p2 - gamma * p: the bits differ here.
    const double gamma = 0.3;
    const PGL4 hp = vi::commutator(kH, kP);
    const PGL4 p2 = kP.mul(kP);
    PGL4 expected{};
    for (std::size_t i = 0; i < 16; ++i) expected.data[i] = hp.data[i] - gamma * (p2.data[i] - kP.data[i]);
    EXPECT_TRUE(sameMatrix(expected, vi::idempotentDynamics(kH, kP, gamma)));
    // The inputs discriminate: the expanded dissipation, and the difference of
    // the products folded into the commutator, give other bits.
    const PGL4 hp_ab = kH.mul(kP);
    const PGL4 hp_ba = kP.mul(kH);
    PGL4 expanded{};
    PGL4 folded{};
    for (std::size_t i = 0; i < 16; ++i) {
        expanded.data[i] = hp.data[i] - (gamma * p2.data[i] - gamma * kP.data[i]);
        folded.data[i] = hp_ab.data[i] - (hp_ba.data[i] + gamma * (p2.data[i] - kP.data[i]));
    }
    ASSERT_FALSE(sameMatrix(expected, expanded));
    ASSERT_FALSE(sameMatrix(expected, folded));

    EXPECT_TRUE(sameMatrix(hp, vi::idempotentDynamics(kH, kP, 0.0)));
    EXPECT_TRUE(sameMatrix(filled(0.0), vi::idempotentDynamics(kI, kP1, 1.0)));

    const PGL4 withNaN = vi::idempotentDynamics(withEntry(kH, 0, kNaN), kP, gamma);
    EXPECT_TRUE(std::any_of(withNaN.data.begin(), withNaN.data.end(), [](double x) { return std::isnan(x); }));
}

// Entry (0, 0) of the derivative for the matrix of the module's check. With the
// check's own h = I and gamma 1 every order of the operations gives the same
// bits; with gamma 0.3, and with an h that does not commute with p, the
// expanded dissipation, the dissipation regrouped with the commutator and the
// commutator's products taken apart give other bits.
TEST(Dynamics, CheckEntryBitForBit) {
    const PGL4 p = PGL4::fromRowMajor(RowMajor4{{{0.8, 0.2, 0, 0}, {0, 0.3, 0, 0}, {0, 0, 0.1, 0}, {0, 0, 0, 0.1}}});
    const PGL4 p2 = p.mul(p);
    struct Case {
        const char* name;
        PGL4 h;
        double gamma;
        double entry;
        bool discriminates;
    };
    const Case cases[] = {
        {"the check's inputs", kI, 1.0, 0x1.47ae147ae1478p-3, false},
        {"gamma 0.3", kI, 0.3, 0x1.89374bc6a7ef6p-5, true},
        {"gamma 0.3, h not commuting with p", kH, 0.3, 0x1.cac083126e96cp-6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bits(c.entry), bits(vi::idempotentDynamics(c.h, p, c.gamma).get(0, 0)));
        if (!c.discriminates) continue;
        const double hp = c.h.mul(p).get(0, 0);
        const double ph = p.mul(c.h).get(0, 0);
        const double d = p2.get(0, 0) - p.get(0, 0);
        const double hamiltonian = hp - ph;
        ASSERT_NE(bits(c.entry), bits(hamiltonian - (c.gamma * p2.get(0, 0) - c.gamma * p.get(0, 0))));
        ASSERT_NE(bits(c.entry), bits((hamiltonian - c.gamma * p2.get(0, 0)) + c.gamma * p.get(0, 0)));
        ASSERT_NE(bits(c.entry), bits(hp - (ph + c.gamma * d)));
    }
    // The check compares with -(p2 - p) at that entry, about 0.16: these bits.
    EXPECT_EQ(bits(cases[0].entry), bits(-(p2.get(0, 0) - p.get(0, 0))));
    EXPECT_NEAR(cases[0].entry, 0.16, 1e-12);
}

// ---------------------------------------------------------------------------
// The module's checks

TEST(Checks, NamesInOrderAndAllPass) {
    constexpr std::string_view names[] = {
        "vorn_idempotent.test.Idempotent: orthogonal projector P² = P",
        "vorn_idempotent.test.Idempotent: rank-2 projector (Line archetype)",
        "vorn_idempotent.test.Idempotent: I is idempotent (Identity archetype)",
        "vorn_idempotent.test.Idempotent: orthogonal projectors P·Q = 0",
        "vorn_idempotent.test.Idempotent: complete set P₁+P₂+P₃+P₄ = I",
        "vorn_idempotent.test.Idempotent: complement Q = I−P is idempotent",
        "vorn_idempotent.test.Idempotent: spectral projector for diagonal matrix",
        "vorn_idempotent.test.Idempotent: spectral decomposition reconstructs A",
        "vorn_idempotent.test.Idempotent: commutator [A,A] = 0",
        "vorn_idempotent.test.Idempotent: commutator [A,B] = −[B,A]",
        "vorn_idempotent.test.Idempotent: Newton projection converges to idempotent",
        "vorn_idempotent.test.Idempotent: dynamics dP/dt with γ>0 drives toward idempotent",
    };
    const std::span<const vorn_runner::Check> table = vi::checks();
    ASSERT_EQ(table.size(), std::size(names));
    vorn_runner::LeakCheckingAllocator& alloc = vorn_runner::checkAllocatorInstance();
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, names[i]) << i;
        alloc.reset();
        const vorn_runner::CheckResult r = table[i].fn();
        EXPECT_TRUE(r.has_value()) << table[i].name;
        EXPECT_EQ(alloc.heldBlocks(), 0u) << table[i].name;
        alloc.reset();
    }
}

}  // namespace
