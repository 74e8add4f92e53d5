/*
 * Lowers the bands of the input that hold only hiss. processSample() splits the signal, follows
 * each band's power and applies smoothed gains; updateTargets() compares those envelopes with the
 * noise floors several times per millisecond at common rates; endFrame() looks for rests every 50
 * ms and sets the floors. BandState carries the data between the three. Without a believed rest
 * the target gains stay at 1, so nothing is reduced until hiss has been heard alone. process()
 * sets the reduction before it runs any samples, and prepare() must come first.
 */
#include "kv/modules/input/NoiseReducer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {
namespace {

using std::numbers::pi;
// Frames in a run that must stay steady to count as a rest (400 ms).
constexpr std::uint64_t restFrames = 8;
// Frames a belief lasts after the last rest (6 s).
constexpr std::uint64_t beliefFrames = 120;

// Coefficient of a one-pole smoother that covers about 63 % of a step in the given time.
float coefficientFor(double seconds, double rate) noexcept {
    return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * rate)));
}

}  // namespace

std::array<std::string_view, 3> const NoiseReducer::tags{"noise", "hiss", "reducer"};
std::array<ReadingSpec, 1> const NoiseReducer::readingSpecs{{
    {.id = "reduction",
     .name = "Hiss Taken Off",
     .kind = ReadingKind::level,
     .unit = ParamUnit::decibels,
     .min = -40,
     .max = 0,
     .count = 1},
}};

ModuleInfo const NoiseReducer::info{
    .id = "core.input.noise",
    .name = "Noise Reducer",
    .category = "input",
    .tags = tags,
    .description = "Turns down the frequency bands that hold only hiss, even while you play.",
    .inputChannels = 1,
    .outputChannels = 1,
    .face = "faces/noise-reducer.gear.json",
    .readingSpecs = readingSpecs,
};

void NoiseReducer::Filter::design(double rate, double hz, double q) noexcept {
    // The tangent grows without bound towards half the sample rate, so the frequency is capped at
    // 0.45 of it. Only coefficients are set here; reset() clears the state.
    double const g = std::tan(pi * std::min(0.45 * rate, hz) / rate);
    double const kd = 1.0 / q;
    double const d1 = 1.0 / (1.0 + g * (g + kd));
    k = static_cast<float>(kd);
    a1 = static_cast<float>(d1);
    a2 = static_cast<float>(g * d1);
    a3 = static_cast<float>(g * g * d1);
}

void NoiseReducer::prepare(ProcessSpec const& spec) {
    double const rate = spec.sampleRate > 0.0 && std::isfinite(spec.sampleRate) ? spec.sampleRate : 48000.0;
    for (std::size_t j = 0; j < splits.size(); ++j) splits[j].design(rate, splitHz[j], 1.0 / std::sqrt(2.0));
    // Two sections of a fourth-order Butterworth high-pass a little under each band's
    // lower split, so the detector hears the band and not the leak of the one below.
    double const qA = 1.0 / (2.0 * std::cos(pi / 8.0));
    double const qB = 1.0 / (2.0 * std::cos(3.0 * pi / 8.0));
    for (std::size_t j = 1; j < bandCount; ++j) {
        bands[j].sectionA.design(rate, 0.7 * splitHz[j - 1], qA);
        bands[j].sectionB.design(rate, 0.7 * splitHz[j - 1], qB);
    }
    attack = coefficientFor(0.01, rate);
    release = coefficientFor(0.05, rate);
    rise = coefficientFor(0.001, rate);
    fall = coefficientFor(0.06, rate);
    // At 48 kHz this gives an update every 12 samples and, below, frames of 2400 samples.
    updateFrames = static_cast<std::uint64_t>(std::max(1L, std::lround(rate / 4000.0)));
    frameFrames = static_cast<std::uint64_t>(std::max(1L, std::lround(0.05 * rate)));
    reset();
}

void NoiseReducer::reset() noexcept {
    for (Filter& f : splits) f.s1 = f.s2 = 0.0f;
    for (BandState& b : bands) {
        b.sectionA.s1 = b.sectionA.s2 = b.sectionB.s1 = b.sectionB.s2 = 0.0f;
        b.envelope = b.powerSum = b.noiseFloor = 0.0f;
        b.targetGain = b.gain = 1.0f;
    }
    believing = false;
    believedLevel = 0.0f;
    countdown = 0;
    updateCounter = frameCounter = 0;
    inputHistory.fill(0.0f);
    for (auto& frame : bandHistory) frame.fill(0.0f);
    historyIndex = framesStored = 0;
    inputEnergy = 0.0f;
    smallestGain = 1.0f;
    readingCounter = 0;
    reading.store(0.0f, std::memory_order_relaxed);
}

// The bands are differences of low-passes that all take x itself, so they add up to x again. The
// output adds only each band's change, (gain - 1) * band, to the dry input; with all gains at
// exactly 1 the sample passes unaltered and without delay. The sharper detect signals steer the
// gains and are not heard.
float NoiseReducer::processSample(float x) noexcept {
    inputEnergy += x * x;
    std::array<float, bandCount> audio;
    std::array<float, bandCount> detect;
    float previous = splits[0].lowpass(x);
    audio[0] = detect[0] = previous;
    for (std::size_t j = 1; j < bandCount; ++j) {
        float const lp = j < bandCount - 1 ? splits[j].lowpass(x) : x;
        audio[j] = lp - previous;
        previous = lp;
        detect[j] = bands[j].sectionB.highpass(bands[j].sectionA.highpass(audio[j]));
    }
    float y = x;
    for (std::size_t j = 0; j < bandCount; ++j) {
        BandState& b = bands[j];
        float const d2 = detect[j] * detect[j];
        b.powerSum += d2;
        b.envelope += (d2 - b.envelope) * (d2 > b.envelope ? attack : release);
        // Gains open in about 1 ms, so the start of a note survives, and close over 60 ms, so its
        // tail is not chopped.
        b.gain += (b.targetGain - b.gain) * (b.targetGain > b.gain ? rise : fall);
        y += (b.gain - 1.0f) * audio[j];
    }
    return y;
}

void NoiseReducer::updateTargets() noexcept {
    float envelopes = 0.0f;
    for (BandState const& b : bands) envelopes += b.envelope;
    // One infinite or NaN envelope spoils the sum, and such a value would stay in the recursive
    // state, so everything starts afresh.
    if (!std::isfinite(envelopes)) {
        reset();
        return;
    }
    for (BandState& b : bands) {
        b.targetGain = 1.0f;
        if (believing && b.noiseFloor > 0.0f && floorGain < 1.0f) {
            // Up to 7 dB above the floor a band gets the full reduction, from 17 dB none, with a
            // smooth curve between. At 12 dB u and s are both 0.5, so a 20 dB setting takes off 10
            // dB, because the blend is made in the logarithm.
            float const snr = 10.0f * std::log10(std::max(1e-30f, b.envelope) / b.noiseFloor);
            float const u = std::clamp((snr - 7.0f) / 10.0f, 0.0f, 1.0f);
            float const s = u * u * (3.0f - 2.0f * u);
            b.targetGain = s <= 0.0f ? floorGain : s >= 1.0f ? 1.0f : std::exp((1.0f - s) * logFloorGain);
        }
        // The smoother only creeps towards 1; snapping it makes the band's correction exactly
        // zero.
        if (b.targetGain == 1.0f && b.gain > 0.99999f) b.gain = 1.0f;
        if (b.envelope < 1e-30f) b.envelope = 0.0f;
        b.sectionA.flushTinyState();
        b.sectionB.flushTinyState();
        smallestGain = std::min(smallestGain, b.gain);
    }
    for (Filter& f : splits) f.flushTinyState();
}

void NoiseReducer::endBelief() noexcept {
    believing = false;
    believedLevel = 0.0f;
    countdown = 0;
    for (BandState& b : bands) b.noiseFloor = 0.0f;
}

// Stores the mean powers of the finished frame, estimates each band's floor from the history and
// then decides whether a rest was heard.
void NoiseReducer::endFrame() noexcept {
    float const length = static_cast<float>(frameFrames);
    inputHistory[historyIndex] = inputEnergy / length;
    inputEnergy = 0.0f;
    for (std::size_t j = 0; j < bandCount; ++j) {
        bandHistory[historyIndex][j] = bands[j].powerSum / length;
        bands[j].powerSum = 0.0f;
    }
    historyIndex = (historyIndex + 1) % historyFrames;
    framesStored = std::min(framesStored + 1, historyFrames);

    // Frame i back from the newest (0 = newest).
    auto slot = [&](std::uint64_t back) { return (historyIndex + historyFrames - 1 - back) % historyFrames; };

    // The quietest 100 ms of the history, per band.
    std::array<float, bandCount> estimate{};
    for (std::size_t j = 0; j < bandCount; ++j) {
        if (framesStored == 1) {
            estimate[j] = bandHistory[slot(0)][j];
            continue;
        }
        // Averaging two neighbouring frames keeps one chance dip from setting the estimate too
        // low.
        float quietest = INFINITY;
        for (std::uint64_t i = 0; i + 1 < framesStored; ++i)
            quietest = std::min(quietest, 0.5f * (bandHistory[slot(i)][j] + bandHistory[slot(i + 1)][j]));
        estimate[j] = quietest;
    }

    float loudest = 0.0f;
    for (std::uint64_t i = 0; i < framesStored; ++i) loudest = std::max(loudest, inputHistory[slot(i)]);

    bool taken = false;
    if (framesStored >= restFrames) {
        // Searches from the newest frame back for eight in a row within 2 dB of each other and
        // stops at the first run accepted. A run qualifies 20 dB under the loudest stored frame:
        // with a loudest of 0.02, hi may be 0.0002 at most. Once a belief exists, up to 3 dB over
        // its level also qualifies, and the min stops that level from creeping upwards.
        for (std::uint64_t start = 0; start + restFrames <= framesStored && !taken; ++start) {
            float lo = INFINITY;
            float hi = 0.0f;
            for (std::uint64_t i = start; i < start + restFrames; ++i) {
                lo = std::min(lo, inputHistory[slot(i)]);
                hi = std::max(hi, inputHistory[slot(i)]);
            }
            if (lo <= 1e-12f || hi > 1.585f * lo) continue;
            float level = -1.0f;
            if (hi <= 0.01f * loudest)
                level = hi;
            else if (believing && hi <= 2.0f * believedLevel)
                level = std::min(hi, believedLevel);
            if (level < 0.0f) continue;
            taken = true;
            believing = true;
            believedLevel = level;
            countdown = beliefFrames;
            for (std::size_t j = 0; j < bandCount; ++j) bands[j].noiseFloor = estimate[j];
        }
    }
    if (!taken && believing) {
        // Without a new rest the floors can only fall. The belief ends after 120 such frames, or
        // sooner if every band's quietest stretch is more than 6 dB above its floor, which
        // suggests the hiss has changed.
        bool allFarAbove = true;
        for (std::size_t j = 0; j < bandCount; ++j) {
            bands[j].noiseFloor = std::min(bands[j].noiseFloor, estimate[j]);
            if (!(estimate[j] > 4.0f * bands[j].noiseFloor)) allFarAbove = false;
        }
        if (allFarAbove || --countdown == 0) endBelief();
    }

    if (++readingCounter >= 4) publishReading();
}

void NoiseReducer::publishReading() noexcept {
    // Shows the deepest gain of the last four frames, limited to 0.01, which is the -40 dB end of
    // the reading.
    reading.store(smallestGain < 1.0f ? dsp::gainToDb(std::max(0.01f, smallestGain)) : 0.0f,
                  std::memory_order_relaxed);
    smallestGain = 1.0f;
    readingCounter = 0;
}

void NoiseReducer::process(ProcessContext& context) noexcept {
    float const reduction = std::clamp(params.reduction.get(), 0.0f, 40.0f);
    // Natural logarithm of the gain, ready for exp(): 20 dB gives about -2.303 and a floorGain of
    // 0.1.
    logFloorGain = static_cast<float>(-reduction * std::log(10.0) / 20.0);
    floorGain = reduction > 0.0f ? std::exp(logFloorGain) : 1.0f;
    if (context.input.channelCount == 0 || context.output.channelCount == 0 || context.output.frameCount == 0)
        return;
    float const* in = context.input.channel(0);
    float* out = context.output.channel(0);
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        out[i] = processSample(finiteOrZero(in[i]));
        // Both counters live across calls, so the timing does not depend on the block size.
        if (++updateCounter >= updateFrames) {
            updateCounter = 0;
            updateTargets();
        }
        if (++frameCounter >= frameFrames) {
            frameCounter = 0;
            endFrame();
        }
    }
}

void NoiseReducer::read(std::span<float> out) const {
    if (!out.empty()) out[0] = reading.load(std::memory_order_relaxed);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::NoiseReducer)
