/*
 * Mixes each input channel with a copy of itself read from a delay line whose length follows a
 * sine LFO. The shared swept state holds the lines and the LFO; startBlock sets up the block and
 * gives the channel count, and spread shifts the phase between channels. The LFO and the parameter
 * ramps move once per frame, outside the channel loop, so the channels stay in step.
 */
#include "kv/modules/modulation/Chorus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {

std::array<std::string_view, 3> const Chorus::tags{"chorus", "modulation", "shimmer"};

ModuleInfo const Chorus::info{.id = "core.modulation.chorus",
                              .version = 1,
                              .name = "Chorus",
                              .category = "modulation",
                              .tags = tags,
                              .description = "A shimmering, doubled sound that spreads wide.",
                              .face = "faces/chorus.gear.json",
                              .listed = false};

void Chorus::prepare(ProcessSpec const& spec) {
    // 12 ms ± 5 ms reaches 17 ms.
    swept.prepare(spec.sampleRate, 0.017);
    reset();
}

void Chorus::reset() noexcept {
    swept.reset();
}

void Chorus::process(ProcessContext& context) noexcept {
    std::uint64_t const channels = swept.startBlock(context, params.rate.get(), params.sync.get());
    double const sampleRate = swept.sampleRate;
    double const samplesPerMs = sampleRate / 1000.0;
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        float const spread = params.spread.ramp.next();
        float const depth = params.depth.ramp.next();
        float const mix = params.mix.ramp.next();
        for (std::uint64_t c = 0; c < channels; ++c) {
            dsp::DelayLine& line = swept.lines[c];
            double const phase = swept.phaseOf(c, spread);
            // A NaN or infinity is replaced before it enters the delay line, where it would come
            // back in later reads.
            float const x = finiteOrZero(context.input.channel(c)[i]);
            line.push(x);
            // At 48 kHz a millisecond is 48 samples, so full depth sweeps from 336 to 816 samples
            // around a centre of 576.
            double const delay =
                (12.0 + 5.0 * depth * std::sin(2.0 * std::numbers::pi * phase)) * samplesPerMs;
            // readCubic holds the delay to the line's longest.
            float const wet = line.readCubic(std::max(delay, 1.0));
            context.output.channel(c)[i] = x * (1.0f - mix) + wet * mix;
        }
        swept.lfo.advance();
    }
    // Output channels beyond those processed are silenced, so they do not keep old contents.
    silenceChannelsFrom(context.output, channels);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Chorus)
