/*
 * Routes a stereo input to two stereo ports, A on output channels 0 and 1 and B on 2 and 3.
 * process runs the crossover filters for each frame, lets route pick the pairs for the current
 * mode, and blends in the previous mode's routing for a short time after a change. design
 * recomputes the filters when the frequency moves. prepare must set the sample rate and fade
 * length before reset, since reset calls design, which uses both.
 */
#include "kv/modules/routing/Splitter.h"

#include <algorithm>
#include <cmath>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {
namespace {

constexpr std::array<std::string_view, 3> splitterTags{"split", "a/b", "crossover"};
constexpr double butterworthQ = 0.7071067811865476;

struct Pair {
    float left = 0.0f, right = 0.0f;
};
struct Routed {
    Pair a, b;
};

// Mode 0 reaches the default and sends the input to both ports; empty braces leave a port silent.
// Mode 4 puts left on both channels of A and right on both of B.
Routed route(std::int64_t mode, Pair in, Pair low, Pair high) noexcept {
    switch (mode) {
        case 1:
            return {in, {}};
        case 2:
            return {{}, in};
        case 3:
            return {low, high};
        case 4:
            return {{in.left, in.left}, {in.right, in.right}};
        default:
            return {in, in};
    }
}

}  // namespace

ModuleInfo const Splitter::info{
    .id = "core.routing.splitter",
    .name = "Splitter",
    .category = "routing",
    .tags = splitterTags,
    .description = "Sends the signal down two paths: both, either, split by frequency, or left and right.",
    .inputChannels = 2,
    .outputChannels = 2,
    .inputBuses = 1,
    .outputBuses = 2,
    .face = "faces/splitter.gear.json",
};

std::int64_t Splitter::modeIndex() const noexcept {
    return std::clamp<std::int64_t>(std::llround(params.mode.get()), 0, 4);
}

void Splitter::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    // 960 frames at 48000 Hz; the minimum of 1 keeps the divisor of the fade weight above zero.
    fadeLength = std::max<std::uint64_t>(static_cast<std::uint64_t>(0.02 * sampleRate), 1);
    reset();
}

void Splitter::reset() noexcept {
    for (dsp::Biquad& filter : filters) filter.reset();
    design(false);
    mode = previousMode = modeIndex();
    fadeLeft = 0;
}

void Splitter::design(bool glide) noexcept {
    designedFrequency = params.frequency.get();
    auto const low =
        dsp::designBiquad(dsp::BiquadShape::lowPass, sampleRate, designedFrequency, butterworthQ, 0.0);
    auto const high =
        dsp::designBiquad(dsp::BiquadShape::highPass, sampleRate, designedFrequency, butterworthQ, 0.0);
    // A frequency change glides over a quarter of the fade, 240 frames at 48000 Hz; reset asks for
    // no glide.
    std::uint64_t const glideSamples = glide && fadeLength > 3 ? fadeLength / 4 : 0;
    // Two equal Butterworth stages in series per band make a fourth-order Linkwitz-Riley
    // crossover, whose low and high outputs sum to a flat magnitude. Each side owns four filters:
    // indices 0 and 1 are low, 2 and 3 high, with the right side at 4 to 7. process relies on this
    // layout.
    for (std::size_t side = 0; side < 2; ++side)
        for (std::size_t k = 0; k < 4; ++k)
            filters[side * 4 + k].glideCoefficients(k < 2 ? low : high, glideSamples);
}

void Splitter::process(ProcessContext& context) noexcept {
    if (params.frequency.get() != designedFrequency) design(true);
    if (std::int64_t const now = modeIndex(); now != mode) {
        previousMode = mode;
        mode = now;
        fadeLeft = fadeLength;
    }

    ConstAudioBlock const input = context.input;
    AudioBlock const output = context.output;
    float const* inL = input.channelCount > 0 ? input.channel(0) : nullptr;
    float const* inR = input.channelCount > 1 ? input.channel(1) : inL;
    std::uint64_t const outputs = std::min<std::uint64_t>(output.channelCount, 4);
    float* out[4] = {};
    for (std::uint64_t c = 0; c < outputs; ++c) out[c] = output.channel(c);

    for (std::uint64_t i = 0; i < output.frameCount; ++i) {
        Pair const in{inL != nullptr ? finiteOrZero(inL[i]) : 0.0f,
                      inR != nullptr ? finiteOrZero(inR[i]) : 0.0f};
        // Both sides always run their filters, so a switch to the crossover finds them warm.
        Pair const low{filters[1].processSample(filters[0].processSample(in.left)),
                       filters[5].processSample(filters[4].processSample(in.right))};
        Pair const high{filters[3].processSample(filters[2].processSample(in.left)),
                        filters[7].processSample(filters[6].processSample(in.right))};
        Routed r = route(mode, in, low, high);
        if (fadeLeft > 0) {
            Routed const old = route(previousMode, in, low, high);
            // The weight starts at 960 / 960 = 1, wholly the old mode, and is down to 1 / 960 on
            // the last frame of the fade.
            float const w = static_cast<float>(fadeLeft) / static_cast<float>(fadeLength);
            auto blend = [w](float now, float before) { return now + (before - now) * w; };
            r = {{blend(r.a.left, old.a.left), blend(r.a.right, old.a.right)},
                 {blend(r.b.left, old.b.left), blend(r.b.right, old.b.right)}};
            --fadeLeft;
        }
        float const values[4] = {r.a.left, r.a.right, r.b.left, r.b.right};
        for (std::uint64_t c = 0; c < outputs; ++c) out[c][i] = values[c];
    }
    // Channels past the two ports carry nothing.
    for (std::uint64_t c = outputs; c < output.channelCount; ++c)
        std::fill_n(output.channel(c), output.frameCount, 0.0f);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Splitter)
