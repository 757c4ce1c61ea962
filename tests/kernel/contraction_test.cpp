// The kernel's inline functions give the bits of the stated order in a caller's
// file that allows fused multiply-adds. Two caller programs are built with
// -O2 -march=haswell -ffp-contract=fast: one takes only the include
// directories, as a caller that does not build with CMake would, and one links
// vorn::kernel and so receives its usage requirements. Their results are
// compared, bit for bit, with the stated order written out here (this file
// builds without contraction, every product a statement of its own).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "contraction_cases.hpp"
#include "vorn_kernel.hpp"

namespace {

namespace cc = contraction_cases;

std::string hex(double v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
    return text;
}

std::string hex(float v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(std::bit_cast<std::uint32_t>(v)));
    return text;
}

// The four-term sum of products in the stated order (variant 0), or with some
// of its products fused: the first sum fuses neither, the first or the second
// product (0, 1, 2), and each later sum fuses its product or not.
constexpr int kDotVariants = 12;
template <class F>
F dotVariant(const std::array<F, 4>& a, const std::array<F, 4>& b, int variant) {
    const int first = variant % 3;
    const bool fuse2 = (variant / 3) % 2 == 1;
    const bool fuse3 = (variant / 6) % 2 == 1;
    const F p0 = a[0] * b[0];
    const F p1 = a[1] * b[1];
    const F p2 = a[2] * b[2];
    const F p3 = a[3] * b[3];
    F s = first == 0 ? p0 + p1 : first == 1 ? std::fma(a[0], b[0], p1) : std::fma(a[1], b[1], p0);
    s = fuse2 ? std::fma(a[2], b[2], s) : s + p2;
    s = fuse3 ? std::fma(a[3], b[3], s) : s + p3;
    return s;
}

// The cofactor expansion along row 0 in the stated order (flags 0), or fused:
// bit 0 the brackets of the 3x3 minors, bit 1 the sums of their terms, bit 2
// the expansion.
constexpr int kDetVariants = 8;
double minorVariant(const std::array<std::array<double, 4>, 4>& m, std::size_t c, int flags) {
    double s[3][3];
    for (std::size_t i = 1; i < 4; ++i)
        for (std::size_t j = 0, sj = 0; j < 4; ++j)
            if (j != c) s[i - 1][sj++] = m[i][j];
    const auto bracket = [&](double a, double b, double x, double y) {
        const double xy = x * y;
        if (flags & 1) return std::fma(a, b, -xy);
        const double ab = a * b;
        return ab - xy;
    };
    const double b0 = bracket(s[1][1], s[2][2], s[1][2], s[2][1]);
    const double b1 = bracket(s[1][0], s[2][2], s[1][2], s[2][0]);
    const double b2 = bracket(s[1][0], s[2][1], s[1][1], s[2][0]);
    const double t0 = s[0][0] * b0;
    const double t1 = s[0][1] * b1;
    const double t2 = s[0][2] * b2;
    if (flags & 2) return std::fma(s[0][2], b2, std::fma(s[0][0], b0, -t1));
    const double d = t0 - t1;
    return d + t2;
}

double detVariant(const std::array<std::array<double, 4>, 4>& m, int flags) {
    double minors[4];
    for (std::size_t c = 0; c < 4; ++c) minors[c] = minorVariant(m, c, flags);
    double acc = m[0][0] * minors[0];
    if (flags & 4) {
        acc = std::fma(-m[0][1], minors[1], acc);
        acc = std::fma(m[0][2], minors[2], acc);
        return std::fma(-m[0][3], minors[3], acc);
    }
    const double p1 = m[0][1] * minors[1];
    acc = acc - p1;
    const double p2 = m[0][2] * minors[2];
    acc = acc + p2;
    const double p3 = m[0][3] * minors[3];
    return acc - p3;
}

// Row r of the matrix times the vector, summed from +0.0 over the columns in
// the stated order (flags 0), or fused: bit k - 1 fuses the product of column
// k into its sum (the product of column 0 enters +0.0, where fusing changes
// nothing).
constexpr int kApplyVariants = 8;
double applyVariant(const std::array<std::array<double, 4>, 4>& m, const std::array<double, 4>& v, std::size_t r,
                    int flags) {
    const double p0 = m[r][0] * v[0];
    double s = +0.0 + p0;
    for (std::size_t c = 1; c < 4; ++c) {
        if (flags & (1 << (c - 1))) {
            s = std::fma(m[r][c], v[c], s);
        } else {
            const double p = m[r][c] * v[c];
            s = s + p;
        }
    }
    return s;
}

constexpr const char* kApplyNames[4] = {"apply.x", "apply.y", "apply.z", "apply.w"};

double ownReference() {
    const double xy = cc::kOwn[0] * cc::kOwn[1];
    return xy + cc::kOwn[2];
}

// Every fused variant gives other bits than the stated order, so the caller's
// results below tell the two apart however its compiler fuses.
TEST(Contraction, InputsTellFusedFromUnfused) {
    const double dot = dotVariant(cc::kDotA, cc::kDotB, 0);
    for (int v = 1; v < kDotVariants; ++v) EXPECT_NE(hex(dotVariant(cc::kDotA, cc::kDotB, v)), hex(dot)) << v;
    const float sdot = dotVariant(cc::kSimdA, cc::kSimdB, 0);
    for (int v = 1; v < kDotVariants; ++v) EXPECT_NE(hex(dotVariant(cc::kSimdA, cc::kSimdB, v)), hex(sdot)) << v;
    const double det = detVariant(cc::kDetRows, 0);
    for (int f = 1; f < kDetVariants; ++f) EXPECT_NE(hex(detVariant(cc::kDetRows, f)), hex(det)) << f;
    for (std::size_t r = 0; r < 4; ++r) {
        const double applied = applyVariant(cc::kApplyRows, cc::kApplyVec, r, 0);
        for (int f = 1; f < kApplyVariants; ++f)
            EXPECT_NE(hex(applyVariant(cc::kApplyRows, cc::kApplyVec, r, f)), hex(applied)) << r << ", " << f;
    }
    EXPECT_NE(hex(std::fma(cc::kOwn[0], cc::kOwn[1], cc::kOwn[2])), hex(ownReference()));
}

// In this file the kernel's functions agree with the order written out above.
TEST(Contraction, KernelHereGivesTheStatedOrder) {
    using vorn_kernel::HomVec4;
    const HomVec4 a = HomVec4::init(cc::kDotA[0], cc::kDotA[1], cc::kDotA[2], cc::kDotA[3]);
    const HomVec4 b = HomVec4::init(cc::kDotB[0], cc::kDotB[1], cc::kDotB[2], cc::kDotB[3]);
    EXPECT_EQ(hex(a.dot(b)), hex(dotVariant(cc::kDotA, cc::kDotB, 0)));
    EXPECT_EQ(hex(vorn_kernel::PGL4::fromRowMajor(cc::kDetRows).det()), hex(detVariant(cc::kDetRows, 0)));
    const auto sa = vorn_kernel::f32x4(cc::kSimdA[0], cc::kSimdA[1], cc::kSimdA[2], cc::kSimdA[3]);
    const auto sb = vorn_kernel::f32x4(cc::kSimdB[0], cc::kSimdB[1], cc::kSimdB[2], cc::kSimdB[3]);
    EXPECT_EQ(hex(vorn_kernel::simdDot4(sa, sb)), hex(dotVariant(cc::kSimdA, cc::kSimdB, 0)));
    const HomVec4 v = HomVec4::init(cc::kApplyVec[0], cc::kApplyVec[1], cc::kApplyVec[2], cc::kApplyVec[3]);
    const HomVec4 applied = vorn_kernel::PGL4::fromRowMajor(cc::kApplyRows).apply(v);
    const double components[4] = {applied.x, applied.y, applied.z, applied.w};
    for (std::size_t r = 0; r < 4; ++r)
        EXPECT_EQ(hex(components[r]), hex(applyVariant(cc::kApplyRows, cc::kApplyVec, r, 0))) << kApplyNames[r];
}

bool cpuRunsCaller() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
}

// Runs a caller program and collects its "name hex" lines.
std::map<std::string, std::string> runCaller(const char* path, int& status) {
    std::map<std::string, std::string> results;
    FILE* out = popen(path, "r");
    if (out == nullptr) {
        status = -1;
        return results;
    }
    char name[32];
    char bits[32];
    while (std::fscanf(out, "%31s %31s", name, bits) == 2) results[name] = bits;
    status = pclose(out);
    return results;
}

// Checks the results of one caller program. `own_fused`: whether the caller's
// own multiply-add is fused; yes for the program built outside CMake, which
// shows that its flags do allow contraction, no for the one that links
// vorn::kernel, which shows that the usage requirement reached its files.
void expectStatedBits(const char* path, bool own_fused) {
    if (!cpuRunsCaller()) GTEST_SKIP() << "this processor has no FMA or AVX2; the caller cannot run here";
    int status = 0;
    const auto results = runCaller(path, status);
    ASSERT_EQ(status, 0) << path;
    const auto at = [&](const std::string& name) {
        const auto it = results.find(name);
        return it == results.end() ? std::string("missing") : it->second;
    };
    EXPECT_EQ(at("dot"), hex(dotVariant(cc::kDotA, cc::kDotB, 0)));
    EXPECT_EQ(at("det"), hex(detVariant(cc::kDetRows, 0)));
    EXPECT_EQ(at("simdDot4"), hex(dotVariant(cc::kSimdA, cc::kSimdB, 0)));
    for (std::size_t r = 0; r < 4; ++r)
        EXPECT_EQ(at(kApplyNames[r]), hex(applyVariant(cc::kApplyRows, cc::kApplyVec, r, 0))) << kApplyNames[r];
    const double own = own_fused ? std::fma(cc::kOwn[0], cc::kOwn[1], cc::kOwn[2]) : ownReference();
    EXPECT_EQ(at("own"), hex(own));
}

TEST(Contraction, CallerOutsideCMakeGetsTheStatedBits) { expectStatedBits(VORN_CONTRACTION_PLAIN, true); }

TEST(Contraction, CallerLinkingTheKernelGetsTheStatedBits) { expectStatedBits(VORN_CONTRACTION_LINKED, false); }

}  // namespace
