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
    read(1, &left, &right);
    write(&in, 1);
}

std::uint64_t Fdn::safeRun() const noexcept {
    // A modulated line reads at least 2·depth short of its length, less 1 (this frame's
    // sample is not in yet), and its cubic's first tap one nearer still: one more to spare.
    double shortest = lengths[0];
    for (double const length : lengths) shortest = std::min(shortest, length);
    double const reach = shortest - 2.0 * static_cast<double>(depth) - 3.0;
    if (!(reach >= 1.0)) return 1;
    return std::min(longestRun, static_cast<std::uint64_t>(reach));
}

void Fdn::read(std::uint64_t frames, float* left, float* right) noexcept {
    frames = std::min(frames, longestRun);
    bool const modulated = depth > 0.0f;
    for (std::uint64_t j = 0; j < frames; ++j) {
        // The even lines' sines are a quarter cycle apart: sin, cos, −sin, −cos of the phase.
        double const sine = lfo.rotor.sine, cosine = lfo.rotor.cosine;
        std::array<double, 4> const sines{sine, cosine, -sine, -cosine};
        if (modulated)
            for (std::size_t k = 0; k < 4; ++k) {
                double const wobble = (1.0 + sines[k]) * depth;
                wobbled[k][j] = std::max(lengths[2 * k] - wobble, 2.0) - 1.0;
            }
        lfo.advance();
    }
    for (std::size_t i = 0; i < 8; ++i) {
        // Values written L samples before this one: the ring's count from its newest is L − 1.
        if (i % 2 == 0 && modulated) {
            lines[i].readCubicRun(wobbled[i / 2].data(), taps[i].data(), frames);
        } else {
            auto const back = static_cast<std::uint64_t>(lengths[i]) - 1;
            for (std::uint64_t j = 0; j < frames; ++j) taps[i][j] = lines[i].read(back, j);
        }
    }
    for (std::uint64_t j = 0; j < frames; ++j) {
        left[j] = 0.5f * (taps[0][j] + taps[2][j] + taps[4][j] + taps[6][j]);
        right[j] = 0.5f * (taps[1][j] + taps[3][j] + taps[5][j] + taps[7][j]);
    }
}

void Fdn::write(float const* in, std::uint64_t frames) noexcept {
    frames = std::min(frames, longestRun);
    for (std::uint64_t j = 0; j < frames; ++j) {
        float d = in[j];
        for (Allpass& diffuser : diffusers) d = diffuser.process(d, 0.6f);

        std::array<float, 8> a;
        for (std::size_t i = 0; i < 8; ++i) a[i] = gains[i] * damping[i].process(taps[i][j]);
        // The 8 × 8 Hadamard matrix as three butterfly stages, scaled by 1/√8 so that the mix
        // keeps the energy.
        for (std::size_t half = 1; half < 8; half *= 2)
            for (std::size_t i = 0; i < 8; i += 2 * half)
                for (std::size_t k = i; k < i + half; ++k) {
                    float const p = a[k], q = a[k + half];
                    a[k] = p + q;
                    a[k + half] = p - q;
                }
        for (std::size_t i = 0; i < 8; ++i)
            lines[i].push(a[i] * 0.35355338f + (i % 2 == 0 ? 0.5f : -0.5f) * d);
    }
}

}  // namespace kv::modules::reverb
