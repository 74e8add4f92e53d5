/*
 * Multiplies the input by a ramped decibel gain and a ramped polarity. process aims the polarity
 * at the invert switch once per block, then steps both ramps once per frame and applies the same
 * factor to every channel the input and output share.
 */
#include "kv/modules/utility/Gain.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {
namespace {
constexpr std::array<std::string_view, 3> gainTags{"level", "volume", "phase"};
}

ModuleInfo const Gain::info{
    .id = "core.utility.gain",
    .name = "Gain",
    .category = "utility",
    .tags = gainTags,
    .description = "Turns the signal up or down, and can flip its polarity.",
    .inputChannels = 2,
    .outputChannels = 2,
    .face = "faces/gain.gear.json",
};

void Gain::prepare(ProcessSpec const& spec) {
    polarity.prepare(spec.sampleRate, params.invert.get() >= 0.5f);
}

void Gain::reset() noexcept {
    // Starts from the switch as it stands, so the aim in the next block asks for no flip unless
    // the switch moves.
    polarity.jump(params.invert.get() >= 0.5f);
}

void Gain::process(ProcessContext& context) noexcept {
    polarity.aim(params.invert.get() >= 0.5f);
    ConstAudioBlock const input = context.input;
    AudioBlock const output = context.output;
    std::uint64_t const channels = std::min(input.channelCount, output.channelCount);
    // NaN compares unequal to any number, so the first frame converts its level; later frames do
    // so when the ramp has moved.
    float lastDb = NAN;
    float level = 0.0f;
    for (std::uint64_t i = 0; i < output.frameCount; ++i) {
        float const db = params.gain.ramp.next();
        if (db != lastDb) {
            lastDb = db;
            level = dsp::dbToGain(db);
        }
        float const factor = level * polarity.next();
        for (std::uint64_t c = 0; c < channels; ++c)
            output.channel(c)[i] = finiteOrZero(input.channel(c)[i]) * factor;
    }
    // Output channels the input does not fill are silent, never what the buffer held before.
    for (std::uint64_t c = channels; c < output.channelCount; ++c)
        std::fill_n(output.channel(c), output.frameCount, 0.0f);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Gain)
