/*
 * Sends up to two channels through a chain of first-order all-pass stages whose corner is swept by
 * an LFO, and mixes the result with the dry signal to make moving notches. The chain's last output
 * is fed back into its input one frame later. takeStageCount settles the chain length at the start
 * of a block, and when it changes, process crossfades between taps at the old and new lengths. The
 * filter states, feedback and fade carry over between blocks.
 */
#include "kv/modules/modulation/Phaser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {

std::array<std::string_view, 3> const Phaser::tags{"phaser", "modulation", "swirl"};
std::array<std::string_view, 4> const Phaser::stageChoices{"2", "4", "6", "8"};

ModuleInfo const Phaser::info{.id = "core.modulation.phaser",
                              .version = 1,
                              .name = "Phaser",
                              .category = "modulation",
                              .tags = tags,
                              .description = "A swirling sweep of notches.",
                              .face = "faces/phaser.gear.json",
                              .listed = false};

void Phaser::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    // The crossfade lasts 20 ms, which is 960 frames at 48 kHz.
    fadeLength = static_cast<std::uint64_t>(std::max(0.0, std::round(0.02 * sampleRate)));
    reset();
}

void Phaser::reset() noexcept {
    lfo.reset();
    for (auto& states : stageStates) states.fill(0.0f);
    lastWet.fill(0.0f);
    fadeValue = fadeTarget = 1.0f;
    fadeRemaining = 0;
    // Makes the next block adopt its stage count directly, since there is no earlier sound to fade
    // from.
    started = false;
}

// Maps choices 0 to 3 to 2, 4, 6 and 8 stages, so 1.2 rounds to 1 and gives 4. Going from 4 to 8
// clears states 4 to 7; going down clears none, since the range is then empty.
void Phaser::takeStageCount() noexcept {
    float const choice = std::clamp(std::round(params.stages.get()), 0.0f, 3.0f);
    std::uint64_t const wanted =
        std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(choice) + 2, maxStages);
    if (!started) {
        stagesInUse = stagesBefore = wanted;
        started = true;
        return;
    }
    // One change at a time: a change that arrives during a crossfade waits for its end.
    if (wanted == stagesInUse || fadeRemaining > 0) return;
    // Added stages start from silence rather than from whatever they held long ago.
    for (auto& states : stageStates)
        std::fill(states.begin() + static_cast<std::ptrdiff_t>(std::min(stagesInUse, wanted)),
                  states.begin() + static_cast<std::ptrdiff_t>(wanted), 0.0f);
    // The old count has to be saved before it is overwritten, as process takes the outgoing tap
    // from it.
    stagesBefore = stagesInUse;
    stagesInUse = wanted;
    fadeValue = 0.0f;
    fadeTarget = 1.0f;
    if (fadeLength > 0) {
        fadeRemaining = fadeLength;
        fadeStep = 1.0f / static_cast<float>(fadeLength);
    } else {
        fadeValue = 1.0f;
        fadeRemaining = 0;
    }
}

void Phaser::process(ProcessContext& context) noexcept {
    lfo.startBlock(params.rate.get(), params.sync.get(), context.transport, sampleRate);
    takeStageCount();
    std::uint64_t const channels =
        std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});
    // Keeps the corner below half the sample rate, where the tangent used for the coefficient
    // blows up.
    double const topHz = 0.45 * sampleRate;
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        float const spread = params.spread.ramp.next();
        float const depth = params.depth.ramp.next();
        float const centre = params.centre.ramp.next();
        float const feedback = params.feedback.ramp.next();
        float const mix = params.mix.ramp.next();
        // Read before the countdown, so the last fade frame is still blended. That frame takes
        // fadeTarget itself, which removes any rounding error from the added steps.
        bool const fading = fadeRemaining > 0;
        if (fading) fadeValue = --fadeRemaining == 0 ? fadeTarget : fadeValue + fadeStep;
        // During a fade the longer chain runs, so both taps come from one pass: from 4 to 8
        // stages, the old tap is read after stage 4 and the new one after stage 8.
        std::uint64_t const running = fading ? std::max(stagesInUse, stagesBefore) : stagesInUse;
        for (std::uint64_t c = 0; c < channels; ++c) {
            // The second channel runs ahead by up to half a cycle, reached at a spread of 1.
            double const phase = c == 0 ? lfo.phase : lfo.at(0.5 * spread);
            double const sweep = std::sin(2.0 * std::numbers::pi * phase);
            // Full depth moves the corner 2.2 octaves each way: a centre of 1000 Hz swings between
            // about 218 and 4595 Hz.
            double const cornerHz = std::min(topHz, centre * std::exp2(2.2 * depth * sweep));
            double const t = std::tan(std::numbers::pi * cornerHz / sampleRate);
            auto const a = static_cast<float>((t - 1.0) / (t + 1.0));
            float const x = finiteOrZero(context.input.channel(c)[i]);
            std::array<float, maxStages>& states = stageStates[c];
            float v = x + feedback * lastWet[c];
            float newTap = v, oldTap = v;
            for (std::uint64_t s = 0; s < running; ++s) {
                // An all-pass step with one stored value per stage: it shifts phase but leaves the
                // level of each frequency unchanged. The state must be updated from the stage's
                // input v before v becomes the output.
                float const y = a * v + states[s];
                states[s] = v - a * y;
                v = y;
                if (s + 1 == stagesInUse) newTap = y;
                if (s + 1 == stagesBefore) oldTap = y;
            }
            float const wet = fading ? oldTap + (newTap - oldTap) * fadeValue : newTap;
            // The blended output is what feeds back, so the loop also crosses smoothly from one
            // chain length to the other.
            lastWet[c] = wet;
            context.output.channel(c)[i] = x * (1.0f - mix) + wet * mix;
        }
        lfo.advance();
    }
    silenceChannelsFrom(context.output, channels);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Phaser)
