/*
 * Makes a stereo spring tail from two independent delay loops of 33 and 39 ms, both fed the same
 * high-passed input. In each loop the delayed signal passes a chain of allpasses and a damping
 * filter, and the result is both the output and, scaled, the next frame's feedback.
 */
#include "kv/modules/reverb/Spring.h"

#include <algorithm>
#include <cmath>

namespace kv::modules::reverb {

void Spring::prepare(double rate) {
    sampleRate = rate;
    left.loopSeconds = 0.033;
    right.loopSeconds = 0.039;
    for (Side* side : {&left, &right}) {
        double const n = std::round(side->loopSeconds * rate);
        auto const samples = n > 0.0 ? static_cast<std::uint64_t>(n) : 0;
        side->line.prepare(samples + 2);
        side->delay = std::max<std::uint64_t>(samples, 1);
    }
    inputFilter.setCutoff(rate, 150.0);
    reset();
}

void Spring::reset() noexcept {
    for (Side* side : {&left, &right}) {
        side->line.clear();
        side->allpassStates.fill(0.0f);
        side->damping.reset();
        side->feedback = 0.0f;
    }
    inputFilter.reset();
}

void Spring::set(TankSettings const& settings) noexcept {
    double const decay = std::max(settings.decay, 0.05);
    for (Side* side : {&left, &right}) {
        // At a decay of 2 s the left loop gets 10^−0.0495, about 0.89. The cap of 0.97 keeps long
        // decays from sustaining forever.
        side->feedbackGain =
            static_cast<float>(std::min(std::pow(10.0, -3.0 * side->loopSeconds / decay), 0.97));
        side->damping.setCutoff(sampleRate, std::min(settings.tone, 4500.0));
    }
}

float Spring::run(Side& side, float x) noexcept {
    // Read before the push, so count delay − 1 is the sample written delay frames ago.
    float u = side.line.read(side.delay - 1);
    side.line.push(x + side.feedback);
    // Each stage passes all frequencies at equal level but delays low ones longer, about 4 samples
    // against 0.25 at the top, which smears an impulse into a chirp.
    for (float& state : side.allpassStates) {
        float const y = state - 0.6f * u;
        state = u + 0.6f * y;
        // Flushes tiny values before they become slow denormals; the negated test also catches
        // NaN.
        if (!(std::abs(state) >= 1e-15f)) state = 0.0f;
        u = y;
    }
    float const y = side.damping.process(u);
    side.feedback = side.feedbackGain * y;
    return y;
}

void Spring::process(float in, float& leftOut, float& rightOut) noexcept {
    float const h = in - inputFilter.process(in);
    leftOut = run(left, h);
    rightOut = run(right, h);
}

}  // namespace kv::modules::reverb
