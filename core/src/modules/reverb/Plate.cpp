/*
 * Turns a mono input into a stereo tail. Four allpasses in series smear it, then it feeds two
 * halves, each of which also takes in the other's output from the frame before. The outputs are
 * sums of taps from inside both halves, not the halves' ends. Call prepare before set, which uses
 * the rate and scale stored there; process then runs one frame at a time.
 */
#include "kv/modules/reverb/Plate.h"

#include <algorithm>
#include <cmath>

namespace kv::modules::reverb {

// Converts a sample count given at referenceRate to the current rate, so delays keep their length
// in time: at twice that rate 672 becomes 1344. The floor of 1 matters where process reads at an
// unsigned delay − 1, which would wrap round at 0.
std::uint64_t Plate::scaled(double n) const noexcept {
    double const samples = std::round(n * scale);
    return samples >= 1.0 ? static_cast<std::uint64_t>(samples) : 1;
}

void Plate::prepare(double rate) {
    sampleRate = rate;
    scale = rate > 0.0 && std::isfinite(rate) ? rate / referenceRate : 1.0;
    constexpr std::array<double, 4> diffuserLengths{142.0, 107.0, 379.0, 277.0};
    for (std::size_t i = 0; i < 4; ++i)
        diffusers[i].prepare(scaled(diffuserLengths[i]), scaled(diffuserLengths[i]) + 2);
    // The wobble swings by up to 16 · scale samples, so both modulated lines need that much room
    // beyond their nominal length.
    modulatedLeft.prepare(scaled(672), scaled(672) + scaled(16) + 6);
    modulatedRight.prepare(scaled(908), scaled(908) + scaled(16) + 6);
    firstLeft.prepare(scaled(4453));
    firstRight.prepare(scaled(4217));
    secondLeft.prepare(scaled(3720));
    secondRight.prepare(scaled(3163));
    diffuseLeft.prepare(scaled(1800), scaled(1800) + 2);
    diffuseRight.prepare(scaled(2656), scaled(2656) + 2);
    lfo.prepare(rate, 1.0);
    reset();
}

void Plate::reset() noexcept {
    for (Allpass& diffuser : diffusers) diffuser.line.clear();
    for (Allpass* allpass : {&modulatedLeft, &modulatedRight, &diffuseLeft, &diffuseRight})
        allpass->line.clear();
    for (Delay* delay : {&firstLeft, &firstRight, &secondLeft, &secondRight}) delay->line.clear();
    dampLeft.reset();
    dampRight.reset();
    leftToRight = rightToLeft = 0.0f;
    lfo.reset();
}

void Plate::set(TankSettings const& settings) noexcept {
    // A decay of 2 s gives 10^−0.2685, about 0.54. The cap takes over above roughly 24 s and keeps
    // the recirculating gain below one.
    decayGain = static_cast<float>(std::min(std::pow(10.0, -0.537 / std::max(settings.decay, 0.05)), 0.95));
    dampLeft.setCutoff(sampleRate, settings.tone);
    dampRight.setCutoff(sampleRate, settings.tone);
    excursion = static_cast<float>(std::clamp(settings.modulation, 0.0f, 1.0f) * 16.0 * scale);
}

void Plate::process(float in, float& left, float& right) noexcept {
    float z = diffusers[0].process(in, 0.75f);
    z = diffusers[1].process(z, 0.75f);
    z = diffusers[2].process(z, 0.625f);
    z = diffusers[3].process(z, 0.625f);

    // The right side a quarter cycle on: sin(x + π/2) is cos x.
    double const wobbleLeft = excursion * lfo.rotor.sine;
    double const wobbleRight = excursion * lfo.rotor.cosine;
    lfo.advance();
    // A decayGain of 0.2 gives 0.35; from 0.35 upwards the result stays at 0.5.
    float const decayDiffusion = std::clamp(decayGain + 0.15f, 0.25f, 0.5f);

    // Each half: read its delays before writing this frame (a delay of D samples is the
    // ring's count D − 1 from its newest), and use the other half's previous output.
    auto half = [&](Allpass& modulated, float feed, double wobble, Delay& first, dsp::OnePole& damp,
                    Allpass& diffuse, Delay& second) {
        float const a = modulated.process(feed, -0.7f, wobble);
        float const delayed = first.line.read(first.delay - 1);
        first.line.push(a);
        float const diffused = diffuse.process(damp.process(delayed) * decayGain, decayDiffusion);
        float const out = second.line.read(second.delay - 1);
        second.line.push(diffused);
        return out;
    };
    float const endLeft =
        half(modulatedLeft, z + rightToLeft, wobbleLeft, firstLeft, dampLeft, diffuseLeft, secondLeft);
    float const endRight =
        half(modulatedRight, z + leftToRight, wobbleRight, firstRight, dampRight, diffuseRight, secondRight);
    // Stored only after both halves have run; an update between them would feed the right half
    // this frame's left output instead of the previous one.
    leftToRight = endLeft * decayGain;
    rightToLeft = endRight * decayGain;

    // Taps at the published offsets, counted from this frame's writes.
    auto tap = [&](dsp::DelayLine const& line, double n) { return line.read(scaled(n)); };
    // Each output takes four taps from the opposite half and three from its own, so the sides
    // differ although the input is mono.
    left = 0.6f * (tap(firstRight.line, 266) + tap(firstRight.line, 2974) - tap(diffuseRight.line, 1913) +
                   tap(secondRight.line, 1996) - tap(firstLeft.line, 1990) - tap(diffuseLeft.line, 187) -
                   tap(secondLeft.line, 1066));
    right = 0.6f * (tap(firstLeft.line, 353) + tap(firstLeft.line, 3627) - tap(diffuseLeft.line, 1228) +
                    tap(secondLeft.line, 2673) - tap(firstRight.line, 2111) - tap(diffuseRight.line, 335) -
                    tap(secondRight.line, 121));
}

}  // namespace kv::modules::reverb
