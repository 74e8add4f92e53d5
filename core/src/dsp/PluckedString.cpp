#include "kv/dsp/PluckedString.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace kv::dsp {
namespace {

constexpr double lowestHz = 20.0;
constexpr float maxLoopGain = 0.99995f;

/// Clamps with NaN taken as the low end, so that no control value can poison the voice.
double limited(double x, double low, double high) noexcept {
    return x > high ? high : (x >= low ? x : low);
}

}  // namespace

void PluckedString::prepare(double sampleRate) {
    rate = sampleRate >= 1000.0 ? sampleRate : 1000.0;
    auto const longest = static_cast<std::uint64_t>(std::ceil(rate / lowestHz));
    line.assign(std::bit_ceil(longest + 8), 0.0f);
    mask = line.size() - 1;
    excitation.assign(longest + 8, 0.0f);
    reset();
}

void PluckedString::silence(bool keepPitchRatio) noexcept {
    std::fill(line.begin(), line.end(), 0.0f);
    writeIndex = 0;
    active = false;
    allpassState1 = allpassState2 = lossState = 0.0f;
    excitationLength = excitationIndex = 0;
    chokeLevel = 1.0f;
    chokeStep = 0.0f;
    peak = 0.0f;
    if (!keepPitchRatio) pitchRatio = 1.0;
}

void PluckedString::reset() noexcept {
    silence(false);
}

double PluckedString::clampFrequency(double hertz) const noexcept {
    return limited(hertz, lowestHz, rate / 10.0);
}

double PluckedString::frequency() const noexcept {
    return clampFrequency(std::exp2(logFrequency) * pitchRatio);
}

double PluckedString::noise(std::uint32_t seed, std::uint64_t index) noexcept {
    std::uint64_t z = ((static_cast<std::uint64_t>(seed) << 32) ^ index) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<double>(z >> 40) * 0x1p-23 - 1.0;
}

void PluckedString::excite(Pluck const& p, double periodSamples) noexcept {
    if (excitation.empty()) return;
    double const period = limited(periodSamples, 2.0, static_cast<double>(excitation.size()));
    // Nearest integer, halves away from zero (the period is positive).
    auto const n = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(period + 0.5), 2, excitation.size());
    double const a = limited(p.position, 0.02, 0.5) * period;
    double const b = limited(p.brightness, 0.0, 1.0);
    // A gain beyond ±1e6 could overflow the float loop; NaN plays nothing.
    double const level = std::isnan(p.level) ? 0.0 : limited(p.level, -1e6, 1e6);

    // A triangle peaking at the pluck position, plus noise minus the same noise shifted by
    // the position: that comb gives the noise the pluck position's spectral notches too.
    for (std::uint64_t j = 0; j < n; ++j) {
        double const jd = static_cast<double>(j);
        double const triangle = jd < a ? jd / a : std::max(0.0, (period - jd) / (period - a));
        double u = jd - a;
        if (u < 0.0) u += static_cast<double>(n);
        double const whole = std::floor(u);
        auto const i0 = static_cast<std::uint64_t>(whole) % n;
        double const n0 = noise(p.seed, i0), n1 = noise(p.seed, (i0 + 1) % n);
        double const shifted = n0 + (n1 - n0) * (u - whole);
        excitation[j] = static_cast<float>((noise(p.seed, j) - shifted) * (0.06 + 0.2 * b) + triangle);
    }

    // Smoothing by a one-pole whose pole is set for 48 kHz and scaled to the rate. A first
    // pass settles its state as if the burst repeated, so the burst starts without a step.
    double const s = limited(static_cast<double>(p.softness) * 0.3 + (1.0 - b) * 0.75 + 0.1, 0.0, 0.97);
    double const c = 1.0 - std::pow(s, 48000.0 / rate);
    double r = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) r += (excitation[j] - r) * c;
    for (std::uint64_t j = 0; j < n; ++j) {
        r += (excitation[j] - r) * c;
        excitation[j] = static_cast<float>(level * r);
    }
    excitationLength = n;
    excitationIndex = 0;
}

void PluckedString::pluck(double hertz, Pluck const& p, StringTone const& t) noexcept {
    if (line.empty()) return;
    silence(true);
    tone = t;
    logFrequency = targetLogFrequency = std::log2(clampFrequency(hertz));
    glideStep = 0.0;
    active = true;
    excite(p, period());
    countdown = 0;
    tick();
    // Start at the targets instead of gliding to them from the last note's values.
    delay += controlInterval * delayStep;
    tap1 += controlInterval * tap1Step;
    tap2 += controlInterval * tap2Step;
    delayStep = tap1Step = tap2Step = 0.0;
    countdown = controlInterval;
}

void PluckedString::strike(Pluck const& p) noexcept {
    if (!active) return;
    excite(p, period());
}

void PluckedString::glideTo(double hertz, double seconds) noexcept {
    targetLogFrequency = std::log2(clampFrequency(hertz));
    double const ticks = std::max(1.0, seconds * rate / static_cast<double>(controlInterval));
    glideStep = std::abs(targetLogFrequency - logFrequency) / ticks;
    countdown = 0;
}

void PluckedString::choke(std::uint64_t samples) noexcept {
    if (!active) return;
    chokeStep = std::max(chokeStep, chokeLevel / static_cast<float>(std::max<std::uint64_t>(1, samples)));
}

void PluckedString::tick() noexcept {
    if (line.empty()) return;
    if (logFrequency != targetLogFrequency) {
        if (logFrequency < targetLogFrequency)
            logFrequency = std::min(logFrequency + glideStep, targetLogFrequency);
        else
            logFrequency = std::max(logFrequency - glideStep, targetLogFrequency);
    }
    double const f = frequency();
    double const p = rate / f;
    double const omega = 2.0 * std::numbers::pi * f / rate;
    double const cosOmega = std::cos(omega), sinOmega = std::sin(omega);

    // Dispersion; at short periods the all-passes' delay must leave room in the loop.
    double g = -0.6 * limited(tone.stiffness, 0.0, 1.0);
    if ((1.0 - g) / (1.0 + g) > p / 8.0) g = (1.0 - p / 8.0) / (1.0 + p / 8.0);
    allpassCoefficient = static_cast<float>(g);

    // Loss: the loop gain per period for a 60 dB decay in `decay` seconds, and a one-pole
    // whose magnitude at the damping frequency, relative to the fundamental, gives that
    // frequency its shorter decay.
    double const d = std::max(0.005, tone.decay);
    double const r = std::pow(10.0, -3.0 / (f * d));
    double w = 0.0;
    if (!(tone.damping > 1.0)) {
        double const t = tone.damping > 0.002 ? tone.damping : 0.002;
        double const fd = std::min(0.4 * rate, 5000.0);
        if (fd > 1.5 * f && t < 1.0) {
            double const r2 = std::pow(10.0, -3.0 / (f * d * t));
            double const ratio = (r2 / r) * (r2 / r);
            double const h =
                (cosOmega - ratio * std::cos(2.0 * std::numbers::pi * fd / rate)) / (ratio - 1.0);
            w = limited(-h - std::sqrt(std::max(0.0, h * h - 1.0)), 0.0, 0.95);
        }
    }
    auto const gainAt = [&](double pole) {
        return r * std::sqrt(pole * pole - 2.0 * pole * cosOmega + 1.0) / (1.0 - pole);
    };
    if (gainAt(w) > maxLoopGain) {
        // The pole would lift the fundamental's loop gain toward 1: back it off until the
        // loop decays for certain.
        double low = 0.0, high = w;
        for (int i = 0; i < 24; ++i) {
            double const mid = 0.5 * (low + high);
            (gainAt(mid) > maxLoopGain ? high : low) = mid;
        }
        w = low;
    }
    loopGain = static_cast<float>(std::min(gainAt(w), static_cast<double>(maxLoopGain)) * (1.0 - w));
    lossPole = static_cast<float>(w);

    // The line's delay: the period less the loss filter's and the all-passes' phase delays
    // at the fundamental, so that the loop as a whole rings at the frequency.
    double const lossPhase = std::atan2(w * sinOmega, 1.0 - w * cosOmega);
    double const allpassPhase =
        std::atan2(-sinOmega, cosOmega + g) - std::atan2(-g * sinOmega, 1.0 + g * cosOmega);
    double const target = std::clamp(p - lossPhase / omega + 2.0 * allpassPhase / omega, 2.0,
                                     static_cast<double>(line.size()) - 4.0);
    double const steps = static_cast<double>(controlInterval);
    delayStep = (target - delay) / steps;

    double const p1 = limited(tone.pickup, 0.005, 0.5);
    twoPickups = tone.pickup2 > 0.0;
    double const p2 = twoPickups ? limited(tone.pickup2, 0.005, 0.5) : p1;
    tap1Step = (p1 * p - tap1) / steps;
    tap2Step = (p2 * p - tap2) / steps;
    // The pickup comb (v − tap) peaks at 2·sin(π·position·harmonic): normalise by the
    // fundamental's, up to the pickup at the middle of the string.
    outputScale = static_cast<float>(
        0.5 / std::sin(std::min((p1 + p2) / 2.0 * 2.0 * std::numbers::pi, std::numbers::pi / 2.0)));

    if (excitationIndex >= excitationLength && peak < 1e-6f) active = false;
    peak = 0.0f;
}

float PluckedString::read(double d) const noexcept {
    if (line.empty()) return 0.0f;
    d = limited(d, 0.0, static_cast<double>(line.size()) - 3.0);
    auto const k = static_cast<std::uint64_t>(d);
    auto const x = static_cast<float>(d - static_cast<double>(k));
    std::uint64_t const i = writeIndex - k;
    float const before2 = line[(i - 2) & mask], before1 = line[(i - 1) & mask];
    float const at = line[i & mask], after = line[(i + 1) & mask];
    return (1 + x) * x * (x - 1) / 6 * before2 - (x - 2) * (1 + x) * x / 2 * before1 +
           (1 + x) * (x - 1) * (x - 2) / 2 * at - (x - 1) * x * (x - 2) / 6 * after;
}

float PluckedString::readLinear(double d) const noexcept {
    if (line.empty()) return 0.0f;
    d = limited(d, 0.0, static_cast<double>(line.size()) - 2.0);
    auto const k = static_cast<std::uint64_t>(d);
    auto const x = static_cast<float>(d - static_cast<double>(k));
    float const at = line[(writeIndex - k) & mask];
    return at + (line[(writeIndex - k - 1) & mask] - at) * x;
}

float PluckedString::process() noexcept {
    if (!active) return 0.0f;
    if (countdown == 0) {
        tick();
        if (!active) {
            silence(false);
            return 0.0f;
        }
        countdown = controlInterval;
    }
    --countdown;
    delay += delayStep;
    tap1 += tap1Step;
    tap2 += tap2Step;

    float const y = read(delay);
    float const g = allpassCoefficient;
    float const t = g * y + allpassState1;
    float const u = g * t + allpassState2;
    allpassState1 = y - g * t;
    allpassState2 = t - g * u;

    float v = loopGain * u + lossPole * lossState;
    if (std::abs(v) < 1e-20f) v = 0.0f;
    lossState = v;
    if (excitationIndex < excitationLength) v += excitation[excitationIndex++];
    line[writeIndex] = v;
    peak = std::max(peak, std::abs(v));

    float o = readLinear(tap1);
    if (twoPickups) o = 0.5f * (o + readLinear(tap2));
    writeIndex = (writeIndex + 1) & mask;

    float out = (v - o) * outputScale;
    if (chokeStep > 0.0f) {
        out *= chokeLevel;
        chokeLevel -= chokeStep;
        if (chokeLevel <= 0.0f) silence(false);
    }
    return out;
}

}  // namespace kv::dsp
