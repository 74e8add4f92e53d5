#include "kv/cab/CabModel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/dsp/Decibels.h"

namespace kv::cab {

namespace {

constexpr double speedOfSound = 343.0;  // m/s

/// The analogue peaking prototype's magnitude in dB at frequency f.
double peakLevelDb(Peak const& peak, double f) {
    double const r = f / peak.frequency;
    double const a = std::pow(10.0, peak.gain / 40.0);
    double const q = std::max(peak.q, 0.1);
    double const base = (1.0 - r * r) * (1.0 - r * r);
    double const numerator = base + (r * a / q) * (r * a / q);
    double const denominator = base + (r / (a * q)) * (r / (a * q));
    return 10.0 * std::log10(numerator / denominator);
}

/// J1 by the polynomial approximations of Abramowitz and Stegun, 9.4.4 (|x| ≤ 3,
/// error below 1.3e-8 relative to x) and 9.4.6 (x > 3, error below 4e-8 in amplitude
/// and 9e-8 in phase); the directivity only ever needs 0 ≤ x ≤ 4.
double besselJ1(double x) {
    if (x <= 3.0) {
        double const y = (x / 3.0) * (x / 3.0);
        double const overX = 0.5 + y * (-0.56249985 + y * (0.21093573 + y * (-0.03954289 +
                                   y * (0.00443319 + y * (-0.00031761 + y * 0.00001109)))));
        return x * overX;
    }
    double const y = 3.0 / x;
    double const amplitude = 0.79788456 + y * (0.00000156 + y * (0.01659667 + y * (0.00017105 +
                             y * (-0.00249511 + y * (0.00113653 + y * -0.00020033)))));
    double const phase = x - 2.35619449 + y * (0.12499612 + y * (0.00005650 + y * (-0.00637879 +
                         y * (0.00074348 + y * (0.00079824 + y * -0.00029166)))));
    return amplitude * std::cos(phase) / std::sqrt(x);
}

}  // namespace

double Response::levelDb(double frequency) const {
    double level = 0.0;
    if (points.size() >= 2) {
        double const logF = std::log(frequency);
        std::size_t k = points.size() - 2;
        for (std::size_t i = 0; i + 1 < points.size(); ++i)
            if (logF <= std::log(points[i + 1].first)) {
                k = i;
                break;
            }
        auto const [f0, l0] = points[k];
        auto const [f1, l1] = points[k + 1];
        level = l0 + (logF - std::log(f0)) * (l1 - l0) / (std::log(f1) - std::log(f0));
    }
    for (Peak const& peak : peaks) level += peakLevelDb(peak, frequency);
    return std::max(level, -150.0);
}

double cabLevelDb(CabModel const& model, MicPlacement const& mic, double frequency) {
    double level = model.speaker.levelDb(frequency) + model.mic.levelDb(frequency);
    if (model.resonance) level += peakLevelDb(*model.resonance, frequency);
    if (model.openBack) {
        // The back wave cancels the front at low frequencies; never a boost, at most −60 dB.
        double const cancel = std::abs(2.0 * std::sin(std::numbers::pi * frequency * model.depth / speedOfSound));
        level += dsp::gainToDb(std::max(0.001, std::min(1.0, cancel)));
    }
    double const a = model.coneDiameter / 2.0;
    double const d = std::max(0.005, mic.distance / 100.0);
    double const position = mic.position > 0.0 ? std::min(mic.position, 1.0) : 0.0;  // NaN counts as the centre
    double const theta = std::atan(position * a / (a + d));
    double const k = 2.0 * std::numbers::pi * frequency / speedOfSound;
    double const v = std::abs(std::sin(theta) * std::min(4.0, k * a));
    // The piston's directivity 2 J1(v) / v; its limit at v = 0 is 1.
    double const directivity = v > 0.0 ? 2.0 * besselJ1(v) / v : 1.0;
    level += 10.0 * std::log10(0.97 * directivity * directivity + 0.03);
    // Proximity: the closer the microphone, the more the low end lifts.
    double const nearField = 1.0 / (k * (d + 0.08));
    level += 8.0 * std::log10(0.5 * std::sqrt(1.0 + nearField * nearField) + 0.5);
    return level;
}

}  // namespace kv::cab
