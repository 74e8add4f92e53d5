#include "kv/modules/reverb/Fdn.h"

#include <algorithm>
#include <cmath>

namespace kv::modules::reverb {

namespace {
std::uint64_t roundedSamples(double seconds, double rate) noexcept {
    double const n = std::round(seconds * rate);
    return n > 0.0 ? static_cast<std::uint64_t>(n) : 0;
}
constexpr std::array<double, 4> diffuserSeconds{0.0031, 0.0047, 0.0063, 0.0091};
}  // namespace

void Fdn::prepare(double rate, std::span<double const, 8> delayMs) {
    sampleRate = rate;
    std::uint64_t const reserve = roundedSamples(0.0005, rate);  // room for the modulation
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint64_t const length = std::max(roundedSamples(delayMs[i] * 0.001, rate), reserve + 6);
        lengths[i] = static_cast<double>(length);
        lines[i].prepare(length + reserve + 4);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t const n = roundedSamples(diffuserSeconds[i], rate);
        diffusers[i].prepare(n, n + 2);
    }
    lfo.prepare(rate, 0.7);
    reset();
}

void Fdn::reset() noexcept {
    for (dsp::DelayLine& line : lines) line.clear();
    for (dsp::OnePole& filter : damping) filter.reset();
    for (Allpass& diffuser : diffusers) diffuser.line.clear();
    lfo.reset();
}

void Fdn::set(TankSettings const& settings) noexcept {
    double const decay = std::max(settings.decay, 0.05);
    for (std::size_t i = 0; i < 8; ++i) {
        // −60 dB (a factor 10^−3) after `decay` seconds of round trips through line i.
        gains[i] = sampleRate > 0.0
                       ? static_cast<float>(std::pow(10.0, -3.0 * (lengths[i] / sampleRate) / decay))
                       : 0.0f;
        damping[i].setCutoff(sampleRate, settings.tone);
    }
    depth = static_cast<float>(std::clamp(settings.modulation, 0.0f, 1.0f) * sampleRate * 0.0005);
}

void Fdn::process(float in, float& left, float& right) noexcept {
    float d = in;
    for (Allpass& diffuser : diffusers) d = diffuser.process(d, 0.6f);

    // The even lines' sines are a quarter cycle apart: sin, cos, −sin, −cos of the phase.
    double const sine = lfo.rotor.sine, cosine = lfo.rotor.cosine;
    std::array<double, 4> const sines{sine, cosine, -sine, -cosine};
    std::array<float, 8> y;
    for (std::size_t i = 0; i < 8; ++i) {
        // Values written L samples before this one: the ring's count from its newest is L − 1.
        if (i % 2 == 0 && depth > 0.0f) {
            double const wobble = (1.0 + sines[i / 2]) * depth;
            y[i] = lines[i].readCubic(std::max(lengths[i] - wobble, 2.0) - 1.0);
        } else {
            y[i] = lines[i].read(static_cast<std::uint64_t>(lengths[i]) - 1);
        }
    }
    lfo.advance();
    left = 0.5f * (y[0] + y[2] + y[4] + y[6]);
    right = 0.5f * (y[1] + y[3] + y[5] + y[7]);

    std::array<float, 8> a;
    for (std::size_t i = 0; i < 8; ++i) a[i] = gains[i] * damping[i].process(y[i]);
    // The 8 × 8 Hadamard matrix as three butterfly stages, scaled by 1/√8 so that the mix
    // keeps the energy.
    for (std::size_t half = 1; half < 8; half *= 2)
        for (std::size_t i = 0; i < 8; i += 2 * half)
            for (std::size_t j = i; j < i + half; ++j) {
                float const p = a[j], q = a[j + half];
                a[j] = p + q;
                a[j + half] = p - q;
            }
    for (std::size_t i = 0; i < 8; ++i) lines[i].push(a[i] * 0.35355338f + (i % 2 == 0 ? 0.5f : -0.5f) * d);
}

}  // namespace kv::modules::reverb
