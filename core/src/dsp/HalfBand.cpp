#include "kv/dsp/HalfBand.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace kv::dsp {

namespace {
/// Adds terms of a theta-function series until one is at most 1e-100 in magnitude (that one
/// still counts); the cap only guards against a series that never gets there.
template <typename Term>
double series(int first, Term&& term) {
    double sum = 0.0;
    for (int m = first; m < first + 1000; ++m) {
        double const value = term(m);
        sum += value;
        if (std::abs(value) <= 1e-100) break;
    }
    return sum;
}
}  // namespace

std::vector<double> designHalfBand(double attenuationDb, double transition) {
    if (!(attenuationDb > 0.0) || !std::isfinite(attenuationDb) || !(transition > 0.0 && transition < 0.5))
        return {};
    double const pi = std::numbers::pi;
    // The elliptic modulus of the band edges and its nome q (by the usual fast series).
    double const kk = std::tan((1.0 - 2.0 * transition) * pi / 4.0);
    double const k = kk * kk;
    double const r = std::pow(1.0 - k * k, 0.25);
    double const e = (1.0 - r) / (2.0 * (1.0 + r));
    double const e4 = e * e * e * e;
    double const q = e * (1.0 + 2.0 * e4 + 15.0 * e4 * e4 + 150.0 * e4 * e4 * e4);

    // The order that reaches the attenuation, odd, and at least 3.
    double const p = std::pow(10.0, -attenuationDb / 10.0);
    double const a = p / (1.0 - p);
    double const wanted = std::ceil(std::log(a * a / 16.0) / std::log(q));
    auto order = static_cast<std::uint64_t>(std::clamp(wanted, 1.0, 255.0)) | 1u;
    if (order < 4) order = 3;

    // An even number of coefficients pairs them up for the two all-pass paths.
    std::uint64_t const count = (order - 1) / 2;
    std::uint64_t const n = count + count % 2;
    double const o = static_cast<double>(2 * n + 1);

    std::vector<double> coefficients(n);
    for (std::uint64_t i = 1; i <= n; ++i) {
        double const angle = static_cast<double>(i) * pi / o;
        double const num = series(0, [&](int m) {
            double const sign = m % 2 == 0 ? 1.0 : -1.0;
            return sign * std::pow(q, double(m) * double(m + 1)) * std::sin(double(2 * m + 1) * angle);
        });
        double const den = series(1, [&](int m) {
            double const sign = m % 2 == 0 ? 1.0 : -1.0;
            return sign * std::pow(q, double(m) * double(m)) * std::cos(double(2 * m) * angle);
        });
        double const w = num * std::pow(q, 0.25) / (den + 0.5);
        double const w2 = w * w;
        double const x = std::sqrt((1.0 - w2 / k) * (1.0 - w2 * k)) / (1.0 + w2);
        coefficients[i - 1] = (1.0 - x) / (1.0 + x);
    }
    return coefficients;
}

std::uint64_t oversamplingFactor(OversamplingQuality quality, std::uint64_t base) noexcept {
    std::uint64_t const factor = std::bit_floor(std::clamp<std::uint64_t>(base, 1, 8));
    switch (quality) {
        case OversamplingQuality::low:
            return std::max<std::uint64_t>(factor / 2, 1);
        case OversamplingQuality::high:
            return std::min<std::uint64_t>(factor * 2, 8);
        case OversamplingQuality::standard:
        default:
            return factor;
    }
}

}  // namespace kv::dsp
