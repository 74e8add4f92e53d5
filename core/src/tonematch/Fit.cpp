// Fitting the match EQ's 28 band gains to a correction curve.

#include "kv/tonematch/Fit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/dsp/Biquad.h"

namespace kv::tonematch {
namespace {

constexpr double designRate = 48000.0;
constexpr std::size_t gridCount = 109;  // semitones from 31.25 Hz to 16 kHz
constexpr int maxSteps = 16;
constexpr double probeDb = 0.25;     // half the span of the slope's difference
constexpr double smoothness = 0.02;  // weight of the gains' second differences
constexpr double damping = 0.001;
constexpr double tinyPivot = 1e-12;
constexpr double settledDb = 0.005;
constexpr double maxGainDb = 15.0;

using Grid = std::array<double, gridCount>;
using Bands = std::array<double, bandCount>;
using Square = std::array<Bands, bandCount>;

/// cos ω and cos 2ω of every grid point at the design rate, so a response is a few
/// multiplications and one logarithm per point.
struct GridAngles {
    Grid cos1{}, cos2{};
    GridAngles() {
        for (std::size_t l = 0; l < gridCount; ++l) {
            double const hz = 1000.0 * std::exp2((static_cast<double>(l) - 60.0) / 12.0);
            double const w = 2.0 * std::numbers::pi * hz / designRate;
            cos1[l] = std::cos(w);
            cos2[l] = std::cos(2.0 * w);
        }
    }
};

GridAngles const& gridAngles() {
    static GridAngles const angles;
    return angles;
}

/// 20·log10(max(1e-12, |H|)) of band `band` at `gainDb` over the grid, from |H|² of the
/// numerator and denominator polynomials on the unit circle.
void bandResponse(std::size_t band, double gainDb, Grid& out) {
    dsp::BiquadCoefficients const k =
        dsp::designBiquad(dsp::BiquadShape::peak, designRate, bandHz(band), bandQ, gainDb);
    double const n0 = k.b0 * k.b0 + k.b1 * k.b1 + k.b2 * k.b2, n1 = 2.0 * (k.b0 * k.b1 + k.b1 * k.b2),
                 n2 = 2.0 * k.b0 * k.b2;
    double const d0 = 1.0 + k.a1 * k.a1 + k.a2 * k.a2, d1 = 2.0 * (k.a1 + k.a1 * k.a2), d2 = 2.0 * k.a2;
    GridAngles const& g = gridAngles();
    for (std::size_t l = 0; l < gridCount; ++l) {
        double const num = n0 + n1 * g.cos1[l] + n2 * g.cos2[l];
        double const den = d0 + d1 * g.cos1[l] + d2 * g.cos2[l];
        out[l] = 10.0 * std::log10(std::max(1e-24, num / den));
    }
}

Grid onGrid(std::array<float, pointCount> const& curve) {
    Grid out{};
    for (std::size_t l = 0; l < gridCount; ++l)
        out[l] = (static_cast<double>(curve[l / 2]) + static_cast<double>(curve[(l + 1) / 2])) / 2.0;
    return out;
}

/// Solves a·x = v by Gaussian elimination with partial pivoting (the first row of the
/// largest magnitude on ties); a column without a usable pivot is left alone and its
/// unknown read as 0.
Bands solve(Square a, Bands v) {
    for (std::size_t col = 0; col < bandCount; ++col) {
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < bandCount; ++row)
            if (std::abs(a[row][col]) > std::abs(a[pivot][col])) pivot = row;
        if (std::abs(a[pivot][col]) < tinyPivot) continue;
        std::swap(a[pivot], a[col]);
        std::swap(v[pivot], v[col]);
        for (std::size_t row = col + 1; row < bandCount; ++row) {
            double const factor = a[row][col] / a[col][col];
            if (factor == 0.0) continue;
            for (std::size_t j = col; j < bandCount; ++j) a[row][j] -= factor * a[col][j];
            v[row] -= factor * v[col];
        }
    }
    Bands x{};
    for (std::size_t i = bandCount; i-- > 0;) {
        if (std::abs(a[i][i]) < tinyPivot) continue;
        double sum = v[i];
        for (std::size_t j = i + 1; j < bandCount; ++j) sum -= a[i][j] * x[j];
        x[i] = sum / a[i][i];
    }
    return x;
}

}  // namespace

std::array<float, bandCount> fit(std::array<float, pointCount> const& target,
                                 std::array<float, pointCount> const& weights) {
    Grid const goal = onGrid(target), weight = onGrid(weights);
    Bands gains{};
    std::array<Grid, bandCount> slope;
    Grid response, up, down, residual;
    for (int step = 0; step < maxSteps; ++step) {
        residual = goal;
        for (std::size_t b = 0; b < bandCount; ++b) {
            bandResponse(b, gains[b], response);
            bandResponse(b, gains[b] + probeDb, up);
            bandResponse(b, gains[b] - probeDb, down);
            for (std::size_t l = 0; l < gridCount; ++l) {
                residual[l] -= response[l];
                slope[b][l] = (up[l] - down[l]) / (2.0 * probeDb);
            }
        }
        Square a{};
        Bands v{};
        for (std::size_t b = 0; b < bandCount; ++b) {
            for (std::size_t c = b; c < bandCount; ++c) {
                double sum = 0.0;
                for (std::size_t l = 0; l < gridCount; ++l) sum += weight[l] * slope[b][l] * slope[c][l];
                a[b][c] = sum;
                a[c][b] = sum;
            }
            double sum = 0.0;
            for (std::size_t l = 0; l < gridCount; ++l) sum += weight[l] * slope[b][l] * residual[l];
            v[b] = sum;
        }
        // Gauss-Newton step of smoothness × (second difference of the gains)².
        constexpr std::array<double, 3> second{1.0, -2.0, 1.0};
        for (std::size_t k = 0; k + 2 < bandCount; ++k) {
            double const curvature = gains[k] - 2.0 * gains[k + 1] + gains[k + 2];
            for (std::size_t i = 0; i < 3; ++i) {
                for (std::size_t j = 0; j < 3; ++j) a[k + i][k + j] += smoothness * second[i] * second[j];
                v[k + i] -= smoothness * second[i] * curvature;
            }
        }
        for (std::size_t b = 0; b < bandCount; ++b) a[b][b] += damping;
        Bands const delta = solve(a, v);
        double largest = 0.0;
        for (std::size_t b = 0; b < bandCount; ++b) {
            double const next = std::clamp(gains[b] + delta[b], -maxGainDb, maxGainDb);
            largest = std::max(largest, std::abs(next - gains[b]));
            gains[b] = next;
        }
        if (largest < settledDb) break;
    }
    std::array<float, bandCount> out{};
    for (std::size_t b = 0; b < bandCount; ++b) out[b] = static_cast<float>(roundToTenth(gains[b]));
    return out;
}

double responseDb(std::array<float, bandCount> const& gains, double hz) {
    double sum = 0.0;
    for (std::size_t b = 0; b < bandCount; ++b) {
        if (gains[b] == 0.0f) continue;
        dsp::BiquadCoefficients const k =
            dsp::designBiquad(dsp::BiquadShape::peak, designRate, bandHz(b), bandQ, gains[b]);
        sum += 20.0 * std::log10(std::max(1e-12, dsp::magnitudeAt(k, designRate, hz)));
    }
    return sum;
}

}  // namespace kv::tonematch
