/*
 * Sums two stereo branches into one output, giving each its own level, balance, polarity and
 * delay. process hands input channels 0 and 1 to branch A, which overwrites the output, and
 * channels 2 and 3 to branch B, which adds to it, so the two calls must keep that order. mixBranch
 * steps the control ramps once per frame and runs both sides through delay lanes. prepare sizes
 * those lanes, so it has to come before process.
 */
#include "kv/modules/routing/Mixer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {
namespace {

constexpr std::array<std::string_view, 3> mixerTags{"mix", "blend", "join"};
// Sizes the lanes: 0.03 s at 48000 Hz is 1440 frames, and a longer delay setting is clamped when
// the lane is read.
constexpr double longestDelaySeconds = 0.03;
constexpr float silentDb = -60.0f;

void prepareLane(Mixer::DelayLane& lane, double rate) {
    auto const longest = static_cast<std::uint64_t>(longestDelaySeconds * rate);
    // A power of two lets a bit mask replace the modulo. At 48000 Hz, 1440 + 4 rounds up to 2048
    // with mask 2047, while the furthest read is 1442 frames back (longest is 1441, plus one for
    // interpolation), so reads stay within the stored history.
    lane.buffer.assign(std::bit_ceil(longest + 4), 0.0f);
    lane.mask = lane.buffer.size() - 1;
    lane.write = 0;
    lane.longest = longest + 1;
}

void clearLane(Mixer::DelayLane& lane) noexcept {
    std::fill(lane.buffer.begin(), lane.buffer.end(), 0.0f);
    lane.write = 0;
}

/// Stores `in` as the newest sample and reads `delayFrames` back, interpolating.
float delayed(Mixer::DelayLane& lane, float in, double delayFrames) noexcept {
    lane.write = (lane.write + 1) & lane.mask;
    lane.buffer[lane.write] = in;
    double const d = std::clamp(delayFrames, 0.0, static_cast<double>(lane.longest));
    auto const k = static_cast<std::uint64_t>(d);
    auto const f = static_cast<float>(d - static_cast<double>(k));
    // The subtraction may wrap below zero; unsigned arithmetic and the mask bring it back into the
    // ring. A delay of 2.25 gives k = 2 and f = 0.25, so the result is 0.75 of the sample two back
    // plus 0.25 of the one three back.
    float const x0 = lane.buffer[(lane.write - k) & lane.mask];
    float const x1 = lane.buffer[(lane.write - k - 1) & lane.mask];
    return x0 + (x1 - x0) * f;
}

}  // namespace

ModuleInfo const Mixer::info{
    .id = "core.routing.mixer",
    .name = "Mixer",
    .category = "routing",
    .tags = mixerTags,
    .description = "Joins two paths into one, with a level, balance, polarity and delay for each.",
    .inputChannels = 2,
    .outputChannels = 2,
    .inputBuses = 2,
    .outputBuses = 1,
    .face = "faces/mixer.gear.json",
};

void Mixer::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    for (Branch* branch : {&branchA, &branchB}) {
        prepareLane(branch->left, sampleRate);
        prepareLane(branch->right, sampleRate);
    }
    branchA.polarity.prepare(sampleRate, params.invertA.get() >= 0.5f);
    branchB.polarity.prepare(sampleRate, params.invertB.get() >= 0.5f);
}

void Mixer::reset() noexcept {
    for (Branch* branch : {&branchA, &branchB}) {
        clearLane(branch->left);
        clearLane(branch->right);
    }
    branchA.polarity.jump(params.invertA.get() >= 0.5f);
    branchB.polarity.jump(params.invertB.get() >= 0.5f);
}

void Mixer::process(ProcessContext& context) noexcept {
    ConstAudioBlock const input = context.input;
    std::uint64_t const channelsA = std::min<std::uint64_t>(input.channelCount, 2);
    // Branch B needs a full stereo pair; with three input channels it gets silence.
    std::uint64_t const channelsB = input.channelCount >= 4 ? 2 : 0;
    mixBranch(branchA, {params.levelA, params.panA, params.invertA, params.delayA}, input, 0, channelsA,
              context.output, false);
    mixBranch(branchB, {params.levelB, params.panB, params.invertB, params.delayB}, input, 2, channelsB,
              context.output, true);
}

void Mixer::mixBranch(Branch& branch, Controls controls, ConstAudioBlock input, std::uint64_t firstChannel,
                      std::uint64_t channels, AudioBlock output, bool add) noexcept {
    if (output.channelCount == 0) return;
    branch.polarity.aim(controls.invert.get() >= 0.5f);
    float const* inL = channels > 0 ? input.channel(firstChannel) : nullptr;
    // One channel feeds both sides. With none, both pointers are null and zeros run in, so the
    // delay tail still plays out.
    float const* inR = channels > 1 ? input.channel(firstChannel + 1) : inL;
    float* outL = output.channel(0);
    float* outR = output.channelCount >= 2 ? output.channel(1) : nullptr;
    double const framesPerMs = sampleRate / 1000.0;
    float lastLevel = NAN;  // the level changes only while its ramp runs: convert it then
    float gain = 0.0f;

    for (std::uint64_t i = 0; i < output.frameCount; ++i) {
        float const l = inL != nullptr ? finiteOrZero(inL[i]) : 0.0f;
        float const r = inR != nullptr ? finiteOrZero(inR[i]) : 0.0f;
        float const level = controls.level.ramp.next();
        float const balance = controls.balance.ramp.next();
        float const delayMs = controls.delay.ramp.next();
        float const polarity = branch.polarity.next();

        if (level != lastLevel) {
            lastLevel = level;
            gain = dsp::dbToGain(level, silentDb);
        }
        double const delayFrames = static_cast<double>(delayMs) * framesPerMs;
        float const dl = delayed(branch.left, l, delayFrames);
        float const dr = delayed(branch.right, r, delayFrames);
        // Balance attenuates the opposite side and boosts neither: 0.5 gives left 0.5 and right
        // min(1.5, 1) = 1.
        float const left = gain * polarity * std::min(1.0f - balance, 1.0f) * dl;
        float const right = gain * polarity * std::min(1.0f + balance, 1.0f) * dr;
        if (add) {
            outL[i] += left;
            if (outR != nullptr) outR[i] += right;
        } else {
            outL[i] = left;
            if (outR != nullptr) outR[i] = right;
        }
    }
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Mixer)
