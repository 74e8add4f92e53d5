/*
 * Splits a stereo block into mid and side, scales the side by a ramped width, optionally
 * high-passes it, and rebuilds left and right. The filters are designed from the sample rate that
 * prepare stores, so prepare has to come before process. Their state carries over from block to
 * block until reset. Blocks with fewer than two channels on either end bypass the effect.
 */
#include "kv/modules/utility/StereoWidth.h"

#include <algorithm>
#include <array>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {
namespace {
constexpr std::array<std::string_view, 3> stereoWidthTags{"width", "stereo", "mono"};
// Below this the side signal is left unfiltered: the knob's bottom means "off".
constexpr float monoBassOffHz = 20.5f;
}  // namespace

ModuleInfo const StereoWidth::info{
    .id = "core.utility.width",
    .name = "Stereo Width",
    .category = "utility",
    .tags = stereoWidthTags,
    .description = "Narrows or widens the stereo picture.",
    .inputChannels = 2,
    .outputChannels = 2,
    .face = "faces/width.gear.json",
};

void StereoWidth::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    reset();
}

void StereoWidth::reset() noexcept {
    sideLow.reset();
    sideHigh.reset();
}

void StereoWidth::process(ProcessContext& context) noexcept {
    ConstAudioBlock const input = context.input;
    AudioBlock const output = context.output;
    float const monoBass = params.monoBass.get();
    sideLow.setCoefficients(
        dsp::designBiquad(dsp::BiquadShape::highPass, sampleRate, monoBass, 0.5411961, 0.0));
    sideHigh.setCoefficients(
        dsp::designBiquad(dsp::BiquadShape::highPass, sampleRate, monoBass, 1.30656296, 0.0));

    // Mid and side need two channels on both ends. With mono input and stereo output, channel 0 is
    // passed on and channel 1 is filled with zeros.
    if (input.channelCount < 2 || output.channelCount < 2) {
        for (std::uint64_t c = 0; c < output.channelCount; ++c) {
            float* out = output.channel(c);
            if (c < input.channelCount)
                std::transform(input.channel(c), input.channel(c) + output.frameCount, out, finiteOrZero);
            else
                std::fill_n(out, output.frameCount, 0.0f);
        }
        return;
    }

    bool const filtered = monoBass > monoBassOffHz;
    float const* inL = input.channel(0);
    float const* inR = input.channel(1);
    float* outL = output.channel(0);
    float* outR = output.channel(1);
    for (std::uint64_t i = 0; i < output.frameCount; ++i) {
        float const l = finiteOrZero(inL[i]), r = finiteOrZero(inR[i]);
        float const mid = (l + r) * 0.5f;
        // With l = 0.8 and r = 0.2, mid is 0.5 and the unscaled side 0.3: width 0 gives 0.5 on
        // both channels, 1 restores 0.8 and 0.2, and 2 gives 1.1 and -0.1.
        float side = (l - r) * 0.5f * params.width.ramp.next();
        // Only the side is filtered, so bass that remains sits in mid and comes out equal on both
        // channels.
        if (filtered) side = sideHigh.processSample(sideLow.processSample(side));
        outL[i] = mid + side;
        outR[i] = mid - side;
    }
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::StereoWidth)
