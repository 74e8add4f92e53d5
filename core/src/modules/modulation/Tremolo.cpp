/*
 * Multiplies each input sample by a gain that an LFO moves between 1 − depth and 1. process() sets
 * the LFO's step once per block, then advances both ramps and the LFO once per frame, whatever the
 * channel count. The first channel follows the LFO's own phase and the others share one shifted
 * phase, which turns the pulse into a pan. Call prepare() first, as the LFO's step is worked out
 * from the stored rate.
 */
#include "kv/modules/modulation/Tremolo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {

std::array<std::string_view, 3> const Tremolo::tags{"tremolo", "modulation", "pan"};
std::array<std::string_view, 3> const Tremolo::waves{"Sine", "Triangle", "Square"};

ModuleInfo const Tremolo::info{.id = "core.modulation.tremolo",
                               .version = 1,
                               .name = "Tremolo",
                               .category = "modulation",
                               .tags = tags,
                               .description = "A pulsing volume, or a pan from side to side.",
                               .face = "faces/tremolo.gear.json",
                               .listed = false};

namespace {

/// The LFO's value at a phase in cycles, −1 to 1. The square's edges are rounded by tanh
/// so that it does not click, and scaled to reach ±1.
double waveAt(int shape, double phase) noexcept {
    switch (shape) {
        case 1:
            // Starts at the bottom: phase 0 gives −1, 0.25 gives 0 and 0.5 gives the peak of 1.
            return 1.0 - 4.0 * std::abs(phase - 0.5);
        case 2:
            return std::tanh(5.0 * std::sin(2.0 * std::numbers::pi * phase)) / std::tanh(5.0);
        default:
            return std::sin(2.0 * std::numbers::pi * phase);
    }
}

}  // namespace

void Tremolo::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    reset();
}

void Tremolo::reset() noexcept {
    lfo.reset();
}

void Tremolo::process(ProcessContext& context) noexcept {
    lfo.startBlock(params.rate.get(), params.sync.get(), context.transport, sampleRate);
    int const shape = static_cast<int>(std::clamp(std::round(params.wave.get()), 0.0f, 2.0f));
    std::uint64_t const channels = std::min(context.input.channelCount, context.output.channelCount);
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        float const spread = params.spread.ramp.next();
        float const depth = params.depth.ramp.next();
        auto const gainAt = [&](double phase) {
            // With depth 0.6, a wave of −1 gives 1 − 0.6 = 0.4 and a wave of 1 gives 1, so the
            // effect only ever turns the signal down.
            return static_cast<float>(1.0 - depth * (1.0 - (0.5 * waveAt(shape, phase) + 0.5)));
        };
        if (channels > 0) {
            float const first = gainAt(lfo.phase);
            context.output.channel(0)[i] = finiteOrZero(context.input.channel(0)[i]) * first;
        }
        if (channels > 1) {
            // A spread of 1 shifts by half a cycle, so the two sides pulse in opposition.
            float const others = gainAt(lfo.at(0.5 * spread));
            for (std::uint64_t c = 1; c < channels; ++c)
                context.output.channel(c)[i] = finiteOrZero(context.input.channel(c)[i]) * others;
        }
        lfo.advance();
    }
    silenceChannelsFrom(context.output, channels);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Tremolo)
