/*
 * Holds peaks under a ceiling by delaying the audio and lowering the gain before a peak comes out.
 * After the drive, each frame yields the gain its loudest channel wants; a sliding minimum, an
 * instant-fall release smoother and a moving average turn these into a gain that ramps down in
 * time for the delayed frame. The delay, window and average all share one lookahead length, set in
 * prepare(), and must keep to it for the timing to hold. The lowest gain per block is kept until
 * read() collects it.
 */
#include "kv/modules/dynamics/Limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteSample.h"

namespace kv::modules {

ModuleInfo const Limiter::info{.id = "core.dynamics.limiter",
                               .version = 1,
                               .name = "Limiter",
                               .category = "dynamics",
                               .tags = tags,
                               .description = "Keeps every peak under a ceiling.",
                               .inputChannels = 2,
                               .outputChannels = 2,
                               .inputBuses = 1,
                               .outputBuses = 1,
                               .face = "faces/limiter.gear.json",
                               .readingSpecs = readingSpecs,
                               .listed = true};

namespace {
constexpr double lookaheadSeconds = 0.0015;
}  // namespace

void Limiter::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    double const frames = std::round(lookaheadSeconds * sampleRate);
    // At 48 kHz this is 72 frames, which is also how late the output is. One frame is the least,
    // so the average has at least one entry to divide by.
    lookahead = frames >= 1.0 ? static_cast<std::uint64_t>(frames) : 1;
    std::uint64_t const ringLength = std::bit_ceil(lookahead + 5);  // the smallest power of two above L + 4
    for (std::vector<float>& ring : delay) ring.assign(ringLength, 0.0f);
    // Works as an index wrap only because the length is a power of two: 72 + 5 = 77 becomes 128,
    // mask 127.
    delayMask = ringLength - 1;
    // One more than the lookahead + 1 frames it covers, since a new entry goes in before the
    // expired one is dropped.
    window.assign(lookahead + 2, WindowEntry{});
    average.assign(lookahead, 1.0f);
    reset();
}

void Limiter::reset() noexcept {
    for (std::vector<float>& ring : delay) std::fill(ring.begin(), ring.end(), 0.0f);
    delayWrite = 0;
    windowFront = windowCount = 0;
    frameNumber = 0;
    smoothedGain = 1.0f;
    std::fill(average.begin(), average.end(), 1.0f);
    averagePosition = 0;
    // Must equal the sum of the entries, all 1 at this point; process() only adds differences to
    // it.
    averageSum = static_cast<double>(average.size());
    heldReduction.clear();
}

void Limiter::read(std::span<float> out) const {
    if (out.empty()) return;
    out[0] = heldReduction.take();
}

void Limiter::process(ProcessContext& context) noexcept {
    if (average.empty()) return;  // not prepared
    float const ceiling = static_cast<float>(dsp::dbToGain(static_cast<double>(params.ceiling.get())));
    double const releaseSeconds = params.release.get() / 1000.0;
    float const release = sampleRate > 0.0 && releaseSeconds > 0.0
                              ? static_cast<float>(std::exp(-1.0 / (sampleRate * releaseSeconds)))
                              : 0.0f;
    std::uint64_t const channels =
        std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});
    std::uint64_t const frames = context.output.frameCount;
    std::uint64_t const capacity = window.size();
    double const length = static_cast<double>(lookahead);
    float lowest = 1.0f;
    // The power of ten only when the smoothed drive moved.
    float driveDb = params.drive.ramp.value();
    float drive = static_cast<float>(dsp::dbToGain(static_cast<double>(driveDb)));

    for (std::uint64_t i = 0; i < frames; ++i) {
        if (float const nextDb = params.drive.ramp.next(); nextDb != driveDb) {
            driveDb = nextDb;
            drive = static_cast<float>(dsp::dbToGain(static_cast<double>(driveDb)));
        }
        delayWrite = (delayWrite + 1) & delayMask;
        float peak = 0.0f;
        for (std::uint64_t c = 0; c < channels; ++c) {
            float const x = finiteSample(context.input.channel(c)[i]) * drive;
            delay[c][delayWrite] = x;
            float const magnitude = std::abs(x);
            peak = magnitude > peak ? magnitude : peak;
        }
        // A peak of 2 under a ceiling of 1 wants 0.5. The louder channel decides for both, so the
        // stereo balance holds.
        float const wanted = peak > ceiling ? ceiling / peak : 1.0f;

        // Sliding minimum over the wanted gains of the last lookahead + 1 frames.
        while (windowCount > 0 && window[(windowFront + windowCount - 1) % capacity].gain >= wanted)
            --windowCount;
        // Entries wait in order of rising gain, so the front is the minimum. With 0.5 and 0.8
        // waiting, a new 0.7 removes the 0.8, which is both larger and older and so can no longer
        // become the minimum; 0.7 takes over when 0.5 expires.
        window[(windowFront + windowCount) % capacity] = {frameNumber, wanted};
        ++windowCount;
        // With a lookahead of 72, frame 10 still counts at frame 82 and leaves at 83. The entry
        // just added cannot expire, so the window is not emptied here.
        while (window[windowFront].frame + lookahead < frameNumber) {
            windowFront = (windowFront + 1) % capacity;
            --windowCount;
        }
        float const lowestWanted = window[windowFront].gain;
        ++frameNumber;

        // Falls at once and recovers exponentially, and in both cases stays at or below
        // lowestWanted; the average relies on that.
        smoothedGain = lowestWanted < smoothedGain ? lowestWanted
                                                   : lowestWanted + (smoothedGain - lowestWanted) * release;

        // The mean of the last lookahead smoothed gains: it falls in a straight line over
        // the lookahead, and every gain in it was computed with the delayed frame in its
        // window, so it never exceeds the gain that frame wants.
        averageSum += static_cast<double>(smoothedGain) - static_cast<double>(average[averagePosition]);
        average[averagePosition] = smoothedGain;
        if (++averagePosition == lookahead) {
            averagePosition = 0;
            // Exactly again once per lap, so that rounding cannot drift.
            averageSum = 0.0;
            for (float g : average) averageSum += g;
        }
        float const applied = static_cast<float>(averageSum / length);

        // The unsigned subtraction may wrap, which the mask corrects: 3 − 72 in a ring of 128
        // gives 59.
        std::uint64_t const readAt = (delayWrite - lookahead) & delayMask;
        // The clamp catches rounding, and also frames whose gain was worked out under a higher
        // ceiling before the parameter was lowered.
        for (std::uint64_t c = 0; c < channels; ++c)
            context.output.channel(c)[i] = std::clamp(delay[c][readAt] * applied, -ceiling, ceiling);
        lowest = std::min(lowest, applied);
    }

    // Keeps the value given to the logarithm above zero.
    float const deepest = std::max(lowest, 1e-6f);
    float const reductionDb = dsp::gainToDb(deepest, -100.0f);
    heldReduction.lower(reductionDb);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Limiter)
