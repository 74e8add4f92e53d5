/*
 * Mixes each input channel with a short, swept delay of itself and feeds the delayed signal back
 * into the line. The sweep is a triangle on an octave scale around the manual delay. lastWet
 * carries each channel's feedback from one frame to the next, while the LFO and ramps advance once
 * per frame for the channels together.
 */
#include "kv/modules/modulation/Flanger.h"

#include <algorithm>
#include <cmath>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {

std::array<std::string_view, 3> const Flanger::tags{"flanger", "modulation", "jet"};

ModuleInfo const Flanger::info{.id = "core.modulation.flanger",
                               .version = 1,
                               .name = "Flanger",
                               .category = "modulation",
                               .tags = tags,
                               .description = "A sweeping, jet-plane whoosh.",
                               .face = "faces/flanger.gear.json",
                               .listed = true};

void Flanger::prepare(ProcessSpec const& spec) {
    // Manual 5 ms two octaves up is 20 ms.
    swept.prepare(spec.sampleRate, 0.02);
    reset();
}

void Flanger::reset() noexcept {
    swept.reset();
    // Cleared together with the lines, or the old feedback would be pushed into the fresh ones.
    lastWet.fill(0.0f);
}

void Flanger::process(ProcessContext& context) noexcept {
    std::uint64_t const channels = swept.startBlock(context, params.rate.get(), params.sync.get());
    double const sampleRate = swept.sampleRate;
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        float const spread = params.spread.ramp.next();
        float const depth = params.depth.ramp.next();
        float const manual = params.manual.ramp.next();
        float const feedback = params.feedback.ramp.next();
        float const mix = params.mix.ramp.next();
        double const base = sampleRate * 0.001 * manual;
        for (std::uint64_t c = 0; c < channels; ++c) {
            dsp::DelayLine& line = swept.lines[c];
            double const phase = swept.phaseOf(c, spread);
            // Runs from -1 at phase 0 to 1 at phase 0.5 and back, crossing 0 at a quarter.
            double const triangle = 1.0 - 4.0 * std::abs(phase - 0.5);
            float const x = finiteOrZero(context.input.channel(c)[i]);
            // tanh holds the fed-back sample within 1 before the gain, so the loop cannot grow
            // without limit.
            line.push(x + feedback * std::tanh(lastWet[c]));
            // Full depth spans two octaves each way: a manual delay of 5 ms moves between 1.25 ms
            // and 20 ms.
            double const delay = base * std::exp2(2.0 * depth * triangle);
            float const wet = line.readCubic(std::max(delay, 1.0));  // held to the longest inside
            lastWet[c] = wet;
            context.output.channel(c)[i] = x * (1.0f - mix) + wet * mix;
        }
        swept.lfo.advance();
    }
    silenceChannelsFrom(context.output, channels);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Flanger)
