// No operation of the kernel, the idempotent algebra or the safety layer takes
// memory from the heap: every replaceable global operator new of this program
// counts its calls, and the count must not move while the operations run. The
// spectral decomposition takes its blocks from the allocator it is given and
// from nowhere else.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "vorn/allocator.hpp"
#include "vorn_idempotent.hpp"
#include "vorn_kernel.hpp"
#include "vorn_safety.hpp"

namespace {
// Counts calls of every replaceable global operator new below, the nothrow forms included; deletes
// are not counted, so only allocations can move it.
std::size_t g_news = 0;  // the test runs on one thread

// Counts the call, then allocates. A request of 0 bytes becomes 1, so each call still gets its own
// block. std::aligned_alloc wants a size that is a multiple of the alignment, so the size is
// rounded up: 40 bytes at alignment 64 gives (40 + 63) / 64 * 64 = 64. Alignments up to
// std::max_align_t are met by std::malloc alone.
void* countedNew(std::size_t n, std::size_t alignment) {
    g_news += 1;
    if (n == 0) n = 1;
    const std::size_t rounded = (n + alignment - 1) / alignment * alignment;
    void* p = alignment <= alignof(std::max_align_t) ? std::malloc(n) : std::aligned_alloc(alignment, rounded);
    // The throwing forms of operator new must report failure with std::bad_alloc rather than
    // return null.
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

// The plain forms ask for the alignment of std::max_align_t, so they always take the std::malloc
// branch.
void* operator new(std::size_t n) { return countedNew(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return countedNew(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return countedNew(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedNew(n, static_cast<std::size_t>(a)); }
// The nothrow forms count too but do not go through countedNew, so a failed std::malloc returns
// null instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_news += 1;
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    g_news += 1;
    return std::malloc(n == 0 ? 1 : n);
}
// std::free releases blocks from both std::malloc and std::aligned_alloc, so one body serves every
// sized and aligned form of delete.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using vorn_kernel::HomVec4;
using vorn_kernel::PGL4;
namespace vi = vorn_idempotent;
namespace vs = vorn_safety;

// Keeps results alive without allocating.
volatile double g_sink = 0.0;
// Written in the closing check so that the new/delete pair there has an observable effect.
void* volatile g_probe = nullptr;
// Each result is written to a volatile, so that its call cannot be dropped; for a matrix two
// entries are enough to use it.
void keep(double v) { g_sink = v; }
void keep(const PGL4& m) { g_sink = m.data[0] + m.data[15]; }
void keep(HomVec4 v) { g_sink = v.x + v.w; }

TEST(NoAllocation, KernelIdempotentAndSafetyOperations) {
    const PGL4 a = PGL4::fromRowMajor(
        vorn_kernel::RowMajor4{{{0.9, 0.1, 0, 0}, {0, 0.1, 0, 0}, {0, 0, 0.05, 0}, {0, 0, 0, 0.05}}});
    const PGL4 b = vorn_kernel::pglTranslate(1, 2, 3);
    const PGL4 s = vorn_kernel::pglScale(2, 3, 4);
    const HomVec4 u = HomVec4::init(1, 2, 3, 4);
    const HomVec4 zero = HomVec4::init(0, 0, 0, 0);
    // Built before the count is taken, like every other input, so that only the operations under
    // test are measured.
    const PGL4 projectors[] = {vi::complement(PGL4::identity()), PGL4::identity()};

    // Snapshot taken after all inputs exist; any allocation from here to the check below fails the
    // test.
    const std::size_t before = g_news;
    // Kernel
    keep(u.norm());
    keep(u.normalize());
    // The all-zero vector is normalised as well, so its path is measured too.
    keep(zero.normalize());
    keep(u.cartesian3()[0]);
    keep(u.dot(u));
    keep(u.isSamePoint(u, 1e-8) ? 1.0 : 0.0);
    keep(u.isAntipodalTo(u, 1e-8) ? 1.0 : 0.0);
    keep(static_cast<double>(u.pickBestCard()));
    keep(a.apply(u));
    keep(a.mul(b));
    keep(a.transpose());
    keep(a.det());
    keep(s.normalizeDet());
    keep(s.inverse(1e-10, 15));
    keep(a.scale(2.0));
    keep(a.add(b));
    keep(vorn_kernel::pglRotateZ(0.5));
    keep(vorn_kernel::computeResonance(a));
    keep(vorn_kernel::computeProjector(b, 1e-8));
    keep(vorn_kernel::deformedTensorProduct(a, b, 0.5));
    keep(vorn_kernel::fsDistance(u, zero));
    keep(vorn_kernel::fsDistance(u, HomVec4::init(1, 0, 0, 0)));
    keep(vorn_kernel::sFromW(vorn_kernel::wFromDistance(1000.0, 5838400.0), 5838400.0));
    keep(vorn_kernel::cordicInvSqrt(9.0));
    const vorn_kernel::F32x4 lanes = vorn_kernel::simdNormalize3(vorn_kernel::f32x4(3, 0, 0, 4));
    keep(vorn_kernel::simdDot4(lanes, vorn_kernel::f32x4(1, 1, 1, 1)));
    // Idempotent algebra
    keep(vi::residualNorm(a, b));
    keep(vi::isIdempotent(a, 1e-6) ? 1.0 : 0.0);
    keep(vi::trace(a));
    keep(vi::idempotentRank(a));
    keep(static_cast<double>(vi::idempotentRankInt(a)));
    keep(static_cast<double>(vi::classifyArchetype(a)));
    keep(vi::complement(a));
    keep(vi::areOrthogonal(a, b, 1e-6) ? 1.0 : 0.0);
    keep(vi::isCompleteSet(projectors, 1e-6) ? 1.0 : 0.0);
    keep(vi::newtonIdempotentStep(a));
    keep(vi::projectToIdempotent(a, 20, 1e-8));
    const double others[] = {3.0, 5.0};
    keep(vi::spectralProjector(s, 2.0, others));
    keep(vi::commutator(a, b));
    keep(vi::idempotentDynamics(b, a, 1.0));
    // Safety layer, its error paths included
    const auto p = vs::NonZeroHomVec4::fromChecked(1, 2, 3, 4);
    // The all-zero inputs and the singular matrix below must produce empty results; the check at
    // the end then also covers these failure paths.
    const auto p0 = vs::NonZeroHomVec4::fromChecked(0, 0, 0, 0);
    const auto h = vs::NonZeroHomVec4::fromHomogeneous(1e300, 1e300, 0, 1);
    const auto h0 = vs::NonZeroHomVec4::fromHomogeneous(0, 0, 0, 0);
    const auto m = vs::NonSingularPGL4::fromChecked(s, 1e-6);
    const auto m0 = vs::NonSingularPGL4::fromChecked(PGL4::identity().scale(0.0), 1e-6);
    ASSERT_TRUE(p && h && m && !p0 && !h0 && !m0);
    keep(p->applyPGL(m->mul(vs::NonSingularPGL4::identity())).asHomVec4());
    const vs::VornPosition pos = vs::VornPosition::fromCartesian(1, 2, 3).transform(*m);
    keep(vs::VornVelocity::tangentTo(pos, 1, 0, 0, 0).x());
    keep(vs::safeFSDistance(u, zero));
    keep(vs::isValidFSDistance(vs::safeFSDistance(u, h->asHomVec4())) ? 1.0 : 0.0);
    const auto arch = vs::SafeArchetype::fromIdempotent(PGL4::identity(), 1e-6);
    // a is not idempotent: its diagonal entry 0.1 squares to 0.01, so fromIdempotent must reject
    // it.
    const auto not_idempotent = vs::SafeArchetype::fromIdempotent(a, 1e-6);
    ASSERT_TRUE(arch && !not_idempotent);
    keep(arch->complement().projector());
    keep(vs::SafeArchetype::fromAnyMatrix(a).projector());
    EXPECT_EQ(g_news, before);

    // The counter counts: a heap allocation here moves it. (The pointer escapes
    // through a volatile, so that the compiler cannot leave the pair out.)
    g_probe = new double(1.0);
    delete static_cast<double*>(g_probe);
    // The delete is not counted, so exactly one call has been added.
    EXPECT_EQ(g_news, before + 1);
}

// Hands out blocks from a buffer of its own and counts the requests.
struct BufferAllocator {
    // Aligned to std::max_align_t, so that rounding an offset to an alignment up to that value
    // also aligns the address.
    alignas(std::max_align_t) unsigned char buffer[4096];
    // Bump offset: blocks are handed out in order and never reused.
    std::size_t used = 0;
    std::size_t requests = 0;
    // Sizes of the first eight requests only; requests keeps counting past eight.
    std::size_t bytes[8] = {};

    // Passes this object as the context that the two static functions cast back.
    vorn_runner::Allocator allocator() { return {this, &allocateFn, &deallocateFn}; }
    static void* allocateFn(void* ctx, std::size_t n, std::size_t alignment) {
        auto* self = static_cast<BufferAllocator*>(ctx);
        // Rounds the offset up to the alignment: with 40 bytes used and alignment 16, the block
        // starts at 48. A request that does not fit returns null and is not counted.
        const std::size_t start = (self->used + alignment - 1) / alignment * alignment;
        if (start + n > sizeof self->buffer) return nullptr;
        if (self->requests < 8) self->bytes[self->requests] = n;
        self->requests += 1;
        self->used = start + n;
        return self->buffer + start;
    }
    // Nothing is freed; the buffer goes away with the object.
    static void deallocateFn(void*, void*, std::size_t, std::size_t) {}
};

TEST(NoAllocation, SpectralDecompositionUsesOnlyItsAllocator) {
    // Zero matrix whose diagonal (indices 0, 5, 10, 15) then receives the eigenvalues, so each
    // listed value is exactly an eigenvalue of a.
    PGL4 a = PGL4::identity().scale(0.0);
    const double eigenvalues[] = {2.0, 3.0, 5.0, 7.0};
    for (std::size_t i = 0; i < 4; ++i) a.data[i * 5] = eigenvalues[i];
    BufferAllocator buffer;
    const std::size_t before = g_news;
    const auto r = vi::spectralDecomposition(a, eigenvalues, buffer.allocator());
    // Checked before the result is inspected: only the given allocator may have been used.
    EXPECT_EQ(g_news, before);
    ASSERT_TRUE(r.has_value());
    // The result, then one scratch block of three doubles per eigenvalue.
    ASSERT_EQ(buffer.requests, 5u);
    EXPECT_EQ(buffer.bytes[0], 4 * sizeof(vi::SpectralComponent));
    // The index is streamed so that a failing block is named.
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(buffer.bytes[i], 3 * sizeof(double)) << i;
}

}  // namespace
