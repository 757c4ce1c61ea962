// A caller of the kernel's inline functions, built with fused multiply-adds
// allowed (-O2 -march=haswell -ffp-contract=fast). It prints the bit pattern of
// each result, one "name hex" line each, for the contraction test to compare
// with the stated order. Run it only where the processor has FMA and AVX2.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "contraction_cases.hpp"
#include "vorn_kernel.hpp"

// The caller's own x * y + z, in a file of its own built with the same flags.
double ownMultiplyAdd(double x, double y, double z);

namespace {

namespace cc = contraction_cases;
using vorn_kernel::HomVec4;
using vorn_kernel::PGL4;

// The inputs are read at run time, so that nothing is computed when built.
template <class T>
T atRunTime(T v) {
    volatile T copy = v;
    return copy;
}

HomVec4 vec(const std::array<double, 4>& c) {
    return HomVec4::init(atRunTime(c[0]), atRunTime(c[1]), atRunTime(c[2]), atRunTime(c[3]));
}

void print(const char* name, double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    std::printf("%s %016llx\n", name, static_cast<unsigned long long>(b));
}

void print(const char* name, float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    std::printf("%s %08lx\n", name, static_cast<unsigned long>(b));
}

}  // namespace

int main() {
    print("dot", vec(cc::kDotA).dot(vec(cc::kDotB)));
    vorn_kernel::RowMajor4 rows{};
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) rows[r][c] = atRunTime(cc::kDetRows[r][c]);
    print("det", PGL4::fromRowMajor(rows).det());
    const vorn_kernel::F32x4 a =
        vorn_kernel::f32x4(atRunTime(cc::kSimdA[0]), atRunTime(cc::kSimdA[1]), atRunTime(cc::kSimdA[2]),
                           atRunTime(cc::kSimdA[3]));
    const vorn_kernel::F32x4 b =
        vorn_kernel::f32x4(atRunTime(cc::kSimdB[0]), atRunTime(cc::kSimdB[1]), atRunTime(cc::kSimdB[2]),
                           atRunTime(cc::kSimdB[3]));
    print("simdDot4", vorn_kernel::simdDot4(a, b));
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) rows[r][c] = atRunTime(cc::kApplyRows[r][c]);
    const HomVec4 applied = PGL4::fromRowMajor(rows).apply(vec(cc::kApplyVec));
    print("apply.x", applied.x);
    print("apply.y", applied.y);
    print("apply.z", applied.z);
    print("apply.w", applied.w);
    print("own", ownMultiplyAdd(atRunTime(cc::kOwn[0]), atRunTime(cc::kOwn[1]), atRunTime(cc::kOwn[2])));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
