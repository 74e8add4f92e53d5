/*
 * Runs the last stage of the output: master gain, limiter, bypass crossfade, tuner mute and
 * metering. Control calls store targets in atomics, and the block calls read them and glide there
 * by ramps. For each block `keepDry` comes before `finish`, which uses the dry copy and its flags,
 * and `finish` comes before `measure`, which reuses the watch flag it loaded. `reset` puts the
 * ramps straight at their targets and clears the limiter and the true-peak history.
 */
#include "kv/engine/MasterSection.h"

#include <algorithm>

#include "BlockCopy.h"

namespace kv {

void MasterSection::prepare(double sampleRate, std::uint64_t rampFrames, std::uint64_t outputs,
                            std::uint64_t maxBlockFrames) {
    gainRamp.setLength(rampFrames);
    bypassRamp.setLength(rampFrames);
    tunerRamp.setLength(rampFrames);
    limiter.prepare(sampleRate);
    // Sized here so that `keepDry` has its buffer ready and need not allocate in a block.
    dry.setSize(std::max<std::uint64_t>(1, outputs), maxBlockFrames);
    reset();
}

void MasterSection::set(float newGain, bool muted, bool bypassed, bool limiting) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    mute.store(muted, relaxed);
    bypass.store(bypassed, relaxed);
    // Mute is folded into the gain, so muting and unmuting glide through the same ramp as a level
    // change.
    gain.store(muted ? 0.0f : newGain, relaxed);
    limiterOn.store(limiting, relaxed);
}

void MasterSection::setHostGain(float newGain) noexcept {
    // A host gain is dropped while muted, as storing it would make the output audible again.
    if (!mute.load(std::memory_order_relaxed)) gain.store(newGain, std::memory_order_relaxed);
}

void MasterSection::unwatch() noexcept {
    output.unwatch();
    masterMeters.watched.store(false, std::memory_order_relaxed);
}

void MasterSection::reset() noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    gainRamp.jumpTo(gain.load(relaxed));
    bypassRamp.jumpTo(bypass.load(relaxed) ? 1.0f : 0.0f);
    tunerRamp.jumpTo(tunerMute.load(relaxed) ? 0.0f : 1.0f);
    limiter.reset();
    for (dsp::TruePeakDetector& detector : truePeak) detector.reset();
    truePeakRan = false;
}

void MasterSection::keepDry(ConstAudioBlock in, std::uint64_t outputChannels, std::uint64_t frames) noexcept {
    bool const bypassed = bypass.load(std::memory_order_relaxed);
    bypassRamp.retarget(bypassed ? 1.0f : 0.0f);
    dryChannels = std::min(dry.channelCount(), outputChannels);
    // The dry copy is also needed while the ramp glides back from bypass, when the flag is already
    // off.
    dryMade = bypassed || bypassRamp.running();
    if (!dryMade) return;
    for (std::uint64_t c = 0; c < dryChannels; ++c) {
        // Outputs beyond the last input repeat that input, so a mono input feeds both sides. With
        // no input the index is -1.
        std::int64_t const from =
            in.channelCount == 0 ? -1 : static_cast<std::int64_t>(std::min(c, in.channelCount - 1));
        detail::copyOrSilence(dry.channel(c), in, from, frames);
    }
}

void MasterSection::finish(AudioBlock out) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    std::uint64_t const frames = out.frameCount;
    gainRamp.retarget(gain.load(relaxed));
    applyRamp(gainRamp, out.channelPointers, out.channelCount, out.startFrame, frames);

    // Loaded once per block, so that `finish` and `measure` agree even if a watcher comes or goes
    // between them.
    watchedNow = masterMeters.watched.load(relaxed);
    if (limiterOn.load(relaxed)) {
        float const blockGain = limiter.process(out);
        if (watchedNow)
            detail::raiseMax(masterMeters.limiterReduction,
                             blockGain < 0.0f ? 1.0f : 1.0f - std::min(1.0f, blockGain));
    } else {
        // Cleared on each block while off, so switching the limiter on starts without old state.
        limiter.reset();
    }

    if (!dryMade || frames == 0) return;
    for (std::uint64_t j = 0; j < frames; ++j) {
        // One ramp step per frame, shared by the channels, keeps them at the same point of the
        // crossfade.
        float const b = bypassRamp.next();
        for (std::uint64_t c = 0; c < dryChannels; ++c) {
            float& s = out.channel(c)[j];
            // At b = 0 the processed sample stays, at b = 1 it becomes the dry one, and at 0.25 it
            // moves a quarter of the way.
            s += (dry.channel(c)[j] - s) * b;
        }
    }
}

void MasterSection::muteForTuner(AudioBlock out) noexcept {
    tunerRamp.retarget(tunerMute.load(std::memory_order_relaxed) ? 0.0f : 1.0f);
    // Skipped once the ramp rests at 1, where multiplying would change nothing.
    if (tunerRamp.running() || tunerRamp.target < 1.0f)
        applyRamp(tunerRamp, out.channelPointers, out.channelCount, out.startFrame, out.frameCount);
}

void MasterSection::measure(ConstAudioBlock out) noexcept {
    detail::meterBlock(output, out);
    if (out.channelCount == 0) return;
    if (watchedNow) {
        float const left = truePeak[0].process(detail::channelSpan(out, 0));
        // A mono output shows its one peak on both sides.
        float const right = out.channelCount > 1 ? truePeak[1].process(detail::channelSpan(out, 1)) : left;
        detail::raiseMax(masterMeters.truePeakLeft, left);
        detail::raiseMax(masterMeters.truePeakRight, right);
        truePeakRan = true;
    } else if (truePeakRan) {
        // Stale history would show a peak from before the pause on the next watch.
        for (dsp::TruePeakDetector& detector : truePeak) detector.reset();
        truePeakRan = false;
    }
}

}  // namespace kv
