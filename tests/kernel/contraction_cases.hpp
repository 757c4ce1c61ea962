// Inputs on which a fused multiply-add gives other bits than the stated order
// of separate products and sums, for every way of fusing the products of the
// expression (the contraction test asserts that). Shared by the caller program
// built with contraction allowed and by the test that checks its results.
#pragma once

#include <array>

namespace contraction_cases {

// HomVec4::dot of a and b, components x, y, z, w.
inline constexpr std::array<double, 4> kDotA = {0x1.314de942d294ep-1, 0x1.88530700750cp-3, -0x1.3cd9a8b57478cp-2,
                                                -0x1.57b2f9885bdbep-2};
inline constexpr std::array<double, 4> kDotB = {-0x1.5b7fdb43406dbp-1, -0x1.0a66f5bc332b4p-3, -0x1.cb29d1d248dep-1,
                                                -0x1.eedc302b1462ap-2};

// simdDot4 of a and b, lanes 0 to 3.
inline constexpr std::array<float, 4> kSimdA = {0x1.da695p-3f, 0x1.d1e3ap-4f, -0x1.d4192cp-2f, 0x1.23d268p-2f};
inline constexpr std::array<float, 4> kSimdB = {-0x1.3ebe3cp-1f, -0x1.351052p-1f, 0x1.6a8d88p-2f, 0x1.f9e778p-1f};

// PGL4::det of this row-major matrix.
inline constexpr std::array<std::array<double, 4>, 4> kDetRows = {{
    {0x1.208aec18b5088p-2, -0x1.c5fa16d2165eap-1, 0x1.1ac691a82a65cp-2, -0x1.215cd9d07f19cp-1},
    {-0x1.32e8511272f7ep-1, -0x1.5ae6c8211f6a2p-1, -0x1.73698a758caaap-2, 0x1.da05fa21492p-7},
    {0x1.87887d21c77b8p-1, 0x1.8da9815a81daap-1, 0x1.0e85327401712p-1, -0x1.a98fe6f080f13p-1},
    {-0x1.253f94b16585ep-1, 0x1.a2d66d61c1bc4p-1, -0x1.8b94a685c18c5p-1, -0x1.5f5afe2e6354p-2},
}};

// PGL4::apply of this row-major matrix to this vector (x, y, z, w): every row
// tells fused from unfused.
inline constexpr std::array<std::array<double, 4>, 4> kApplyRows = {{
    {-0x1.44bc42ded0a11p-1, 0x1.ae455ed0cebd8p-2, 0x1.2a5a5263ce028p-1, 0x1.0b83c248d2308p-1},
    {-0x1.6d5e03b77d2ap-1, 0x1.c58004cc36188p-2, 0x1.57e173031f23p-3, -0x1.21a5b3560951dp-1},
    {0x1.aabfaa06840c6p-1, -0x1.0928397900ac8p-1, 0x1.ab5c2778299a8p-1, 0x1.e49c7242186ecp-2},
    {-0x1.d5e3c1fbfb6dp-2, -0x1.5a32f9e7216ap-1, 0x1.8231810b96302p-1, -0x1.f1b36cac38c5cp-3},
}};
inline constexpr std::array<double, 4> kApplyVec = {-0x1.c7c1091ff8998p-3, -0x1.66dc5e042a0dcp-1,
                                                    -0x1.1eccf4fb426c4p-1, 0x1.d00dcd2e2d65ep-1};

// The caller's own x * y + z.
inline constexpr std::array<double, 3> kOwn = {0x1.10da9bf6a5bf4p-1, 0x1.993ddbbe88866p-1, 0x1.6be9d0f25a06p-2};

}  // namespace contraction_cases
