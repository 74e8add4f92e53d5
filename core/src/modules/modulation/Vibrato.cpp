/*
 * Writes the input into a delay line per channel and reads it back at a distance that a sine keeps
 * changing, which bends the pitch up while the delay shrinks and down while it grows. The lines,
 * the LFO and the sample rate live in one shared object, so prepare() has to fill it before
 * process() reads the rate from it.
 */
#include "kv/modules/modulation/Vibrato.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {

std::array<std::string_view, 3> const Vibrato::tags{"vibrato", "modulation", "pitch"};

ModuleInfo const Vibrato::info{.id = "core.modulation.vibrato",
                               .version = 1,
                               .name = "Vibrato",
                               .category = "modulation",
                               .tags = tags,
                               .description = "The pitch wavering up and down.",
                               .face = "faces/vibrato.gear.json",
                               .mixControl = true,
                               .listed = false};

void Vibrato::prepare(ProcessSpec const& spec) {
    // Four milliseconds is the peak of the sweep in process() at full depth: 2 × 1 × (1 + 1).
    swept.prepare(spec.sampleRate, 0.004);
    reset();
}

void Vibrato::reset() noexcept {
    swept.reset();
}

void Vibrato::process(ProcessContext& context) noexcept {
    std::uint64_t const channels = swept.startBlock(context, params.rate.get(), params.sync.get());
    double const sampleRate = swept.sampleRate;
    double const samplesPerMs = sampleRate / 1000.0;
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        float const spread = params.spread.ramp.next();
        float const depth = params.depth.ramp.next();
        for (std::uint64_t c = 0; c < channels; ++c) {
            dsp::DelayLine& line = swept.lines[c];
            double const phase = swept.phaseOf(c, spread);
            line.push(finiteOrZero(context.input.channel(c)[i]));
            // At 48000 Hz and depth 0.5 the delay runs from 1 to 1 + 2 × 0.5 × 2 × 48 = 97
            // samples; depth 0 leaves it at one sample.
            double const delay =
                1.0 + 2.0 * depth * (1.0 + std::sin(2.0 * std::numbers::pi * phase)) * samplesPerMs;
            context.output.channel(c)[i] =
                line.readCubic(std::max(delay, 1.0));  // held to the longest inside
        }
        swept.lfo.advance();
    }
    silenceChannelsFrom(context.output, channels);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Vibrato)
