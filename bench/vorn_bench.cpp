// Benchmarks of the kernel, the idempotent algebra, the safety layer and the
// whole check table run in-process, with Eigen's 4x4 operations as peers where
// Eigen was found. After the runs it prints each case's median beside its
// peer's, measured in the same run, and their ratio.
//
// Inputs come from arrays that are cycled through, so that no result folds to a
// constant; every result goes through benchmark::DoNotOptimize.
//
// Before any run it checks that PGL4::apply, inlined into a caller's loop,
// still gives the bits of the entry-by-entry loop, and stops if not.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "float_bits.hpp"
#include "scalar_loops.hpp"
#include "vorn/runner.hpp"
#include "vorn_idempotent.hpp"
#include "vorn_kernel.hpp"
#include "vorn_safety.hpp"

#if defined(VORN_BENCH_EIGEN)
#include <Eigen/Dense>
#endif

namespace {

using vorn_kernel::F32x4;
using vorn_kernel::HomVec4;
using vorn_kernel::PGL4;

// A power of two, so that the cycling index wraps with a mask.
constexpr std::size_t kInputs = 64;

[[nodiscard]] std::size_t next(std::size_t i) noexcept { return (i + 1) & (kInputs - 1); }

struct Inputs {
    std::vector<PGL4> a;
    std::vector<PGL4> b;
    std::vector<PGL4> well_conditioned;  // entries in [-1, 1], 4 added to the diagonal
    std::vector<HomVec4> u;
    std::vector<HomVec4> v;
    std::vector<double> positive;  // for the inverse square roots, from 1e-3 to 1e3
    std::vector<F32x4> f;
    std::vector<F32x4> g;
};

Inputs makeInputs() {
    std::mt19937_64 rng(20261215);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> exponent(-3.0, 3.0);
    const auto matrix = [&] {
        PGL4 m{};
        for (double& e : m.data) e = unit(rng);
        return m;
    };
    const auto vector = [&] { return HomVec4::init(unit(rng), unit(rng), unit(rng), unit(rng)); };
    const auto lanes = [&] {
        return vorn_kernel::f32x4(static_cast<float>(unit(rng)), static_cast<float>(unit(rng)),
                                  static_cast<float>(unit(rng)), static_cast<float>(unit(rng)));
    };
    Inputs in;
    for (std::size_t i = 0; i < kInputs; ++i) {
        in.a.push_back(matrix());
        in.b.push_back(matrix());
        PGL4 w = matrix();
        for (std::size_t d = 0; d < 4; ++d) w.data[d * 5] += 4.0;
        in.well_conditioned.push_back(w);
        in.u.push_back(vector());
        in.v.push_back(vector());
        in.positive.push_back(std::pow(10.0, exponent(rng)));
        in.f.push_back(lanes());
        in.g.push_back(lanes());
    }
    return in;
}

const Inputs& inputs() {
    static const Inputs in = makeInputs();
    return in;
}

[[nodiscard]] PGL4 diag(double a, double b, double c, double d) noexcept {
    PGL4 m = PGL4::identity().scale(0.0);
    m.data[0] = a;
    m.data[5] = b;
    m.data[10] = c;
    m.data[15] = d;
    return m;
}

// Runs `op` on input i, i + 1, ... in turn, keeping every result alive.
template <class Op>
void cycled(benchmark::State& state, Op op) {
    std::size_t i = 0;
    for ([[maybe_unused]] auto _ : state) {
        auto r = op(i);
        benchmark::DoNotOptimize(r);
        i = next(i);
    }
}

// ---------------------------------------------------------------------------
// Kernel

void benchMul(benchmark::State& state) {
    const Inputs& in = inputs();
    cycled(state, [&](std::size_t i) -> PGL4 { return in.a[i].mul(in.b[i]); });
}

void benchApply(benchmark::State& state) {
    const Inputs& in = inputs();
    cycled(state, [&](std::size_t i) -> HomVec4 { return in.a[i].apply(in.u[i]); });
}

void benchInverseScale(benchmark::State& state) {
    PGL4 m = vorn_kernel::pglScale(2, 3, 4);
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(m);
        const PGL4 r = m.inverse(1e-10, 15);
        benchmark::DoNotOptimize(r);
    }
}

void benchInverseRandom(benchmark::State& state) {
    const Inputs& in = inputs();
    cycled(state, [&](std::size_t i) -> PGL4 { return in.well_conditioned[i].inverse(1e-10, 30); });
}

void benchFSDistance(benchmark::State& state) {
    const Inputs& in = inputs();
    cycled(state, [&](std::size_t i) -> double { return vorn_kernel::fsDistance(in.u[i], in.v[i]); });
}

void benchCordicInvSqrt(benchmark::State& state) {
    const Inputs& in = inputs();
    cycled(state, [&](std::size_t i) -> double { return vorn_kernel::cordicInvSqrt(in.positive[i]); });
}

void benchSqrtDivision(benchmark::State& state) {
    const Inputs& in = inputs();
    cycled(state, [&](std::size_t i) -> double { return 1.0 / std::sqrt(in.positive[i]); });
}

void benchSimdDot4(benchmark::State& state) {
    const Inputs& in = inputs();
    cycled(state, [&](std::size_t i) -> float { return vorn_kernel::simdDot4(in.f[i], in.g[i]); });
}

void benchSimdNormalize3(benchmark::State& state) {
    const Inputs& in = inputs();
    cycled(state, [&](std::size_t i) -> F32x4 { return vorn_kernel::simdNormalize3(in.f[i]); });
}

// ---------------------------------------------------------------------------
// Safety and idempotent algebra

void benchSafeFSDistance(benchmark::State& state) {
    const Inputs& in = inputs();
    cycled(state, [&](std::size_t i) -> double { return vorn_safety::safeFSDistance(in.u[i], in.v[i]); });
}

// The matrix of the check "Idempotent: Newton projection converges to idempotent".
void benchProjectToIdempotent(benchmark::State& state) {
    PGL4 p = PGL4::fromRowMajor(
        vorn_kernel::RowMajor4{{{0.9, 0.1, 0, 0}, {0, 0.1, 0, 0}, {0, 0, 0.05, 0}, {0, 0, 0, 0.05}}});
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(p);
        const PGL4 r = vorn_idempotent::projectToIdempotent(p, 20, 1e-8);
        benchmark::DoNotOptimize(r);
    }
}

// Forwards to a parent allocator and counts the requests that reach it.
struct CountingAllocator {
    vorn_runner::Allocator parent;
    std::size_t requests = 0;

    [[nodiscard]] vorn_runner::Allocator allocator() noexcept { return {this, &allocateFn, &deallocateFn}; }
    static void* allocateFn(void* ctx, std::size_t bytes, std::size_t alignment) {
        auto* self = static_cast<CountingAllocator*>(ctx);
        self->requests += 1;
        return self->parent.allocate(self->parent.context, bytes, alignment);
    }
    static void deallocateFn(void* ctx, void* block, std::size_t bytes, std::size_t alignment) {
        const auto* self = static_cast<CountingAllocator*>(ctx);
        self->parent.deallocate(self->parent.context, block, bytes, alignment);
    }
};

// Over an arena over a leak-checking allocator, as the check does. The counter
// "requests" is the number of requests per decomposition: one for the result
// and one scratch block of three doubles per eigenvalue.
void benchSpectralDecomposition(benchmark::State& state) {
    vorn_runner::LeakCheckingAllocator gpa;
    PGL4 a = diag(2, 3, 5, 7);
    const double eigenvalues[] = {2.0, 3.0, 5.0, 7.0};
    std::size_t requests = 0;
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(a);
        vorn_runner::Arena arena(gpa.allocator());
        CountingAllocator counting{arena.allocator()};
        const auto components = vorn_idempotent::spectralDecomposition(a, eigenvalues, counting.allocator());
        if (!components) {
            state.SkipWithError("spectralDecomposition: OutOfMemory");
            break;
        }
        benchmark::DoNotOptimize(components->data());
        benchmark::ClobberMemory();
        requests += counting.requests;
    }
    if (gpa.heldBlocks() != 0) state.SkipWithError("spectralDecomposition: blocks still held after the arena");
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}

// Every check of the table in its order, the check allocator reset around each.
void benchCheckTable(benchmark::State& state) {
    vorn_runner::LeakCheckingAllocator& gpa = vorn_runner::checkAllocatorInstance();
    std::size_t checks = 0;
    for ([[maybe_unused]] auto _ : state) {
        checks = 0;
        for (const auto module : {vorn_safety::checks(), vorn_kernel::checks(), vorn_idempotent::checks()}) {
            for (const vorn_runner::Check& check : module) {
                gpa.reset();
                const vorn_runner::CheckResult r = check.fn();
                if (!r || gpa.heldBlocks() != 0) {
                    state.SkipWithError("a check failed or leaked");
                    return;
                }
                gpa.reset();
                checks += 1;
            }
        }
    }
    state.counters["checks"] = static_cast<double>(checks);
}

// ---------------------------------------------------------------------------
// Peers

#if defined(VORN_BENCH_EIGEN)

struct EigenInputs {
    std::vector<Eigen::Matrix4d> a;
    std::vector<Eigen::Matrix4d> b;
    std::vector<Eigen::Matrix4d> well_conditioned;
    std::vector<Eigen::Vector4d> u;
};

// The same values as the kernel's inputs; both store column-major.
EigenInputs makeEigenInputs() {
    const Inputs& in = inputs();
    EigenInputs e;
    for (std::size_t i = 0; i < kInputs; ++i) {
        e.a.emplace_back(Eigen::Map<const Eigen::Matrix4d>(in.a[i].data.data()));
        e.b.emplace_back(Eigen::Map<const Eigen::Matrix4d>(in.b[i].data.data()));
        e.well_conditioned.emplace_back(Eigen::Map<const Eigen::Matrix4d>(in.well_conditioned[i].data.data()));
        e.u.emplace_back(in.u[i].x, in.u[i].y, in.u[i].z, in.u[i].w);
    }
    return e;
}

const EigenInputs& eigenInputs() {
    static const EigenInputs e = makeEigenInputs();
    return e;
}

void benchEigenProduct(benchmark::State& state) {
    const EigenInputs& in = eigenInputs();
    std::size_t i = 0;
    for ([[maybe_unused]] auto _ : state) {
        Eigen::Matrix4d r;
        r.noalias() = in.a[i] * in.b[i];
        benchmark::DoNotOptimize(r);
        i = next(i);
    }
}

void benchEigenMatrixVector(benchmark::State& state) {
    const EigenInputs& in = eigenInputs();
    std::size_t i = 0;
    for ([[maybe_unused]] auto _ : state) {
        Eigen::Vector4d r;
        r.noalias() = in.a[i] * in.u[i];
        benchmark::DoNotOptimize(r);
        i = next(i);
    }
}

void benchEigenInverse(benchmark::State& state) {
    const EigenInputs& in = eigenInputs();
    cycled(state, [&](std::size_t i) -> Eigen::Matrix4d { return in.well_conditioned[i].inverse(); });
}

#endif

// ---------------------------------------------------------------------------
// The bits of the inlined action on a vector

// A loop of PGL4::apply like the benchmark's, with apply inlined; kept out of
// line itself so that its body stays that small loop.
[[gnu::noinline]] void applyAll(const std::vector<PGL4>& m, const std::vector<HomVec4>& v, std::vector<HomVec4>& out) {
    for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i].apply(v[i]);
}

// Whether the apply loop gives the scalar loop's bits (NaN where it is NaN) on
// products that are all -0.0 and on entries mixing ordinary numbers of many magnitudes with both zeros, ones,
// infinities, NaN, huge values and subnormals, where a fused or reordered sum
// would give other bits.
[[nodiscard]] bool applyKeepsItsBits() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double special[] = {0.0, -0.0, 1.0, -1.0, 3.0, 0.1, 1e16, -1e-16, 1e308, -1e308, 4e-320, inf, -inf,
                              std::numeric_limits<double>::quiet_NaN()};
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 27);
    const auto entry = [&]() -> double {
        const int k = pick(rng);
        return k < 14 ? special[k] : unit(rng) * std::pow(10.0, 2 * (k - 14) - 13);
    };
    constexpr std::size_t kCases = 1 << 16;
    std::vector<PGL4> m(kCases);
    std::vector<HomVec4> v(kCases);
    std::vector<HomVec4> out(kCases);
    for (std::size_t i = 0; i < kCases; ++i) {
        for (double& e : m[i].data) e = entry();
        v[i] = HomVec4{entry(), entry(), entry(), entry()};
    }
    // Products that are all -0.0: the sum from +0.0 is +0.0, a sum from the
    // first product would be -0.0.
    for (double& e : m[0].data) e = -1.0;
    v[0] = HomVec4{0.0, 0.0, 0.0, 0.0};
    applyAll(m, v, out);
    for (std::size_t i = 0; i < kCases; ++i) {
        const HomVec4 r = vorn_test::applyRef(m[i], v[i]);
        if (!vorn_test::sameBits(r.x, out[i].x) || !vorn_test::sameBits(r.y, out[i].y) ||
            !vorn_test::sameBits(r.z, out[i].z) || !vorn_test::sameBits(r.w, out[i].w))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Medians and ratios

// The console report, and the median real time of every case in nanoseconds.
// Google Benchmark takes its reporters through this base class.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    explicit MedianReporter(OutputOptions options) : benchmark::ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single) medians[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }

    std::map<std::string, double> medians;
};

struct Ratio {
    std::string_view name;
    std::string_view peer;
    double peer_factor;  // the peer's median is multiplied by this
    std::string_view peer_text;
    double target;  // 0: none
};

void printRatios(const std::map<std::string, double>& medians) {
    constexpr Ratio kRatios[] = {
        {"PGL4.mul", "Eigen.Matrix4d.product", 1.0, "Eigen Matrix4d product", 0.7},
        {"PGL4.apply", "Eigen.Matrix4d.vector", 1.0, "Eigen matrix-vector product", 1.0},
        {"PGL4.inverse/scale234", "PGL4.mul", 35.0, "35 x PGL4.mul", 1.0},
        {"PGL4.inverse/random", "Eigen.Matrix4d.inverse", 1.0, "Eigen Matrix4d inverse()", 0.0},
        {"cordicInvSqrt", "1.0/std::sqrt", 1.0, "1.0 / std::sqrt", 0.0},
        {"safeFSDistance", "fsDistance", 1.0, "fsDistance", 0.0},
    };
    std::printf("\n%-24s %11s   %-28s %11s %8s  %s\n", "case", "median ns", "against", "median ns", "ratio",
                "target");
    for (const Ratio& r : kRatios) {
        const auto own = medians.find(std::string(r.name));
        const auto peer = medians.find(std::string(r.peer));
        if (own == medians.end() || peer == medians.end()) continue;
        const double against = peer->second * r.peer_factor;
        const double ratio = own->second / against;
        std::string target = "-";
        if (r.target > 0.0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "<= %.2f %s", r.target, ratio <= r.target ? "met" : "MISSED");
            target = buf;
        }
        std::printf("%-24.*s %11.2f   %-28.*s %11.2f %8.3f  %s\n", static_cast<int>(r.name.size()), r.name.data(),
                    own->second, static_cast<int>(r.peer_text.size()), r.peer_text.data(), against, ratio,
                    target.c_str());
    }
    const auto inv = medians.find("PGL4.inverse/scale234");
    const auto mul = medians.find("PGL4.mul");
    if (inv != medians.end() && mul != medians.end())
        std::printf("PGL4.inverse/scale234 takes the time of %.1f products (target: at most 35)\n",
                    inv->second / mul->second);
}

void registerAll() {
    const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kNanosecond);
    };
    add("PGL4.mul", &benchMul);
    add("PGL4.apply", &benchApply);
    add("PGL4.inverse/scale234", &benchInverseScale);
    add("PGL4.inverse/random", &benchInverseRandom);
    add("fsDistance", &benchFSDistance);
    add("safeFSDistance", &benchSafeFSDistance);
    add("cordicInvSqrt", &benchCordicInvSqrt);
    add("1.0/std::sqrt", &benchSqrtDivision);
    add("simdDot4", &benchSimdDot4);
    add("simdNormalize3", &benchSimdNormalize3);
    add("projectToIdempotent", &benchProjectToIdempotent);
    add("spectralDecomposition", &benchSpectralDecomposition);
    add("checkTable", &benchCheckTable);
#if defined(VORN_BENCH_EIGEN)
    add("Eigen.Matrix4d.product", &benchEigenProduct);
    add("Eigen.Matrix4d.vector", &benchEigenMatrixVector);
    add("Eigen.Matrix4d.inverse", &benchEigenInverse);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Medians of repeated runs unless the command line says otherwise. The
    // repetitions of all cases are interleaved in random order, so that a change
    // in the machine's load falls on a case and its peer alike.
    std::vector<std::string> defaults = {"--benchmark_repetitions=20", "--benchmark_enable_random_interleaving=true",
                                         "--benchmark_display_aggregates_only=true", "--benchmark_min_time=0.05"};
    std::vector<char*> args(argv, argv + argc);
    for (std::string& d : defaults) {
        const std::string_view flag = std::string_view(d).substr(0, d.find('='));
        bool given = false;
        for (int i = 1; i < argc; ++i) given = given || std::string_view(argv[i]).starts_with(flag);
        if (!given) args.push_back(d.data());
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

    if (!applyKeepsItsBits()) {
        std::fprintf(stderr, "PGL4.apply in a caller's loop does not give the bits of the scalar loop\n");
        return 1;
    }
    registerAll();
    MedianReporter reporter(::isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Defaults
                                                         : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter.medians);
    benchmark::Shutdown();
    return 0;
}
