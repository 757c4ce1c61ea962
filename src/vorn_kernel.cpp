#include "vorn_kernel.hpp"

#include <cmath>

namespace vorn_kernel {

// ---------------------------------------------------------------------------
// HomVec4

std::array<double, 3> HomVec4::cartesian3() const noexcept {
    if (std::fabs(w) < W_EPS) {
        // Point at infinity: its direction, divided by the norm of all four components.
        const double n = norm();
        if (n < 1e-15) return {0.0, 0.0, 0.0};  // 1e-15: a norm below it counts as zero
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
    if (n < 1e-15) return HomVec4::init(0.0, 0.0, 0.0, 1.0);  // 1e-15: a norm below it counts as zero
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

HomVec4 PGL4::apply(HomVec4 v) const noexcept {
    const double comp[4] = {v.x, v.y, v.z, v.w};
    double result[4] = {+0.0, +0.0, +0.0, +0.0};
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 4; ++col) {
            const double p = data[col * 4 + row] * comp[col];
            result[row] = result[row] + p;
        }
    }
    return HomVec4::init(result[0], result[1], result[2], result[3]);
}

PGL4 PGL4::mul(const PGL4& b) const noexcept {
    PGL4 r{};
    for (std::size_t col = 0; col < 4; ++col) {
        for (std::size_t row = 0; row < 4; ++row) {
            double sum = +0.0;
            for (std::size_t k = 0; k < 4; ++k) {
                const double p = data[k * 4 + row] * b.data[col * 4 + k];
                sum = sum + p;
            }
            r.data[col * 4 + row] = sum;
        }
    }
    return r;
}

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
// Checks

std::span<const vorn_runner::Check> checks() noexcept { return {}; }

}  // namespace vorn_kernel
