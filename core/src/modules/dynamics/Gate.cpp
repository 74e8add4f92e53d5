/*
 * Mutes the signal while its level, or that of a second key bus, is low. Each frame the loudest
 * key channel goes through a peak window, and the resulting level is compared with an opening and
 * a lower closing threshold, with a hold time after the level falls. The open or closed decision
 * then steers one gain for both output channels, rising by the attack and falling by the release.
 * process() calls refresh() first, which recomputes coefficients only for parameters that changed;
 * prepare() must have set the rate they rest on.
 */
#include <algorithm>
#include <cmath>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteSample.h"
#include "kv/modules/dynamics/NoiseGate.h"

namespace kv::modules {

ModuleInfo const NoiseGate::info{.id = "core.dynamics.gate",
                                 .version = 1,
                                 .name = "Noise Gate",
                                 .category = "dynamics",
                                 .tags = tags,
                                 .description = "Silences the hiss and hum between notes.",
                                 .inputChannels = 2,
                                 .outputChannels = 2,
                                 .inputBuses = 2,
                                 .outputBuses = 1,
                                 .face = "faces/noise-gate.gear.json",
                                 .listed = false};

namespace {

// The attack pulls the gain toward 1.01 and stops it at 1, so that it arrives in about the
// attack time instead of creeping up forever: from 0, (0.01 / 1.01) is what is left to go
// when the gain reaches 1.
constexpr double attackRemainder = 0.00990098987989666;
constexpr float attackGoal = 1.01f;
// The release falls toward −0.0001 and stops at 0, so it reaches silence in finite time:
// 1 falls to about 0.0099 (−40 dB) in the release time.
constexpr double releaseRemainder = 0.01;
constexpr float releaseFloor = 0.0001f;
constexpr double windowSlotSeconds = 0.0045;

// Zero, negative and NaN lengths give 0, so the conversion to unsigned does not see a negative
// number.
std::uint64_t roundedFrames(double frames) noexcept {
    return frames > 0.0 ? static_cast<std::uint64_t>(std::round(frames)) : 0;
}

}  // namespace

void NoiseGate::PeakWindow::prepare(double rate) noexcept {
    // Rounded up, so a slot is not shorter than 4.5 ms: 198.45 frames at 44.1 kHz become 199. At
    // least one frame is kept even at very low rates.
    blockLength = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(rate * windowSlotSeconds)));
    reset();
}

void NoiseGate::PeakWindow::reset() noexcept {
    slots.fill(0.0f);
    maximum = 0.0f;
    running = 0.0f;
    count = 0;
    next = 0;
}

void NoiseGate::prepare(ProcessSpec const& spec) {
    // A rate that is not above zero falls back to 48 kHz, because the window and every time below
    // are scaled by it.
    sampleRate = spec.sampleRate > 0.0 ? spec.sampleRate : 48000.0;
    window.prepare(sampleRate);
    // Values no parameter can hold, so that the first refresh computes everything.
    seenThreshold = 1.0f;
    seenHysteresis = seenAttack = seenHold = seenRelease = -1.0f;
    openLevel = closeLevel = 1.0f;
    attackCoefficient = 1.0f;
    releaseCoefficient = 0.0f;
    holdFrames = 0;
    holdCount = 0;
    gain = 0.0f;
    open = false;
}

// Clears only what the signal has built up. Levels and coefficients stay, as they depend on the
// parameters and the rate and not on past audio.
void NoiseGate::reset() noexcept {
    window.reset();
    holdCount = 0;
    gain = 0.0f;
    open = false;
}

void NoiseGate::refresh() noexcept {
    float const threshold = params.threshold.get();
    float const hysteresis = params.hysteresis.get();
    if (threshold != seenThreshold || hysteresis != seenHysteresis) {
        seenThreshold = threshold;
        seenHysteresis = hysteresis;
        openLevel = static_cast<float>(dsp::dbToGain(static_cast<double>(threshold)));
        // A threshold of −50 dB with 6 dB of hysteresis closes at −56 dB. Negative hysteresis
        // counts as 0, so the closing level does not rise above the opening one.
        closeLevel = static_cast<float>(dsp::dbToGain(static_cast<double>(threshold - std::max(0.0f, hysteresis))));
    }
    if (float const attack = params.attack.get(); attack != seenAttack) {
        seenAttack = attack;
        double const frames = attack * 0.001 * sampleRate;
        // 10 ms at 48 kHz is 480 frames and a coefficient of about 0.00957. One frame or less
        // gives 1, which takes the gain past 1 in a single step, where it is clamped.
        attackCoefficient =
            frames > 1.0 ? static_cast<float>(1.0 - std::pow(attackRemainder, 1.0 / frames)) : 1.0f;
    }
    if (float const hold = params.hold.get(); hold != seenHold) {
        seenHold = hold;
        holdFrames = roundedFrames(std::max(0.0f, hold) * 0.001 * sampleRate);
    }
    if (float const release = params.release.get(); release != seenRelease) {
        seenRelease = release;
        double const frames = release * 0.001 * sampleRate;
        // 100 ms at 48 kHz is 4800 frames and a factor of about 0.99904. One frame or less gives
        // 0, which shuts the gate in one frame.
        releaseCoefficient =
            frames > 1.0 ? static_cast<float>(std::pow(releaseRemainder, 1.0 / frames)) : 0.0f;
    }
}

void NoiseGate::process(ProcessContext& context) noexcept {
    refresh();
    ConstAudioBlock const& in = context.input;
    AudioBlock const& out = context.output;
    // The second bus's channels follow the first's in the input block; without them the
    // gate keys from its own input.
    bool const keyed = std::round(params.key.get()) == 1.0f && in.channelCount >= 3;
    std::uint64_t const keyFirst = keyed ? 2 : 0;
    // A key bus with a single channel makes three inputs in all, and then only channel 2 is read.
    std::uint64_t const keyEnd = std::min<std::uint64_t>(keyFirst + 2, in.channelCount);
    std::uint64_t const channels = std::min<std::uint64_t>({2, in.channelCount, out.channelCount});
    std::uint64_t const frames = out.frameCount;

    for (std::uint64_t i = 0; i < frames; ++i) {
        float detector = 0.0f;
        for (std::uint64_t k = keyFirst; k < keyEnd; ++k) {
            float const magnitude = std::abs(finiteSample(in.channel(k)[i]));
            detector = magnitude > detector ? magnitude : detector;
        }
        // Pushed once in every frame, open or closed, because the window's slots are measured in
        // frames.
        float const level = window.push(detector);

        bool opened = false;
        // Opening takes a level strictly above openLevel, while staying open takes only
        // closeLevel; a level wavering between the two does not make the gate chatter. Each such
        // frame restarts the hold.
        if (level > openLevel || (open && level >= closeLevel)) {
            holdCount = 0;
            opened = true;
        } else if (open && holdCount < holdFrames) {
            // During the hold the gate still counts as open, so an unfinished attack keeps rising.
            ++holdCount;
            opened = true;
        }

        if (opened) {
            if (gain < 1.0f) gain = std::min(1.0f, gain + (attackGoal - gain) * attackCoefficient);
            open = true;
            for (std::uint64_t c = 0; c < channels; ++c) {
                float const x = finiteSample(in.channel(c)[i]);
                out.channel(c)[i] = gain == 1.0f ? x : x * gain;
            }
            continue;
        }
        // holdCount needs no clearing here: the hold branch requires an open gate, and whatever
        // reopens it sets the count to 0.
        open = false;
        if (gain > 0.0f) {
            gain = (gain + releaseFloor) * releaseCoefficient - releaseFloor;
            if (gain <= 0.0f) gain = 0.0f;
        }
        for (std::uint64_t c = 0; c < channels; ++c)
            out.channel(c)[i] = gain > 0.0f ? finiteSample(in.channel(c)[i]) * gain : 0.0f;
    }

    // Outputs without a matching input are silenced, such as the right channel when a mono input
    // feeds a stereo output.
    for (std::uint64_t c = channels; c < out.channelCount; ++c) std::fill_n(out.channel(c), frames, 0.0f);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::NoiseGate)
