#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "kv/base/AudioBlock.h"
#include "kv/dsp/Decibels.h"
#include "kv/dsp/Oversampler.h"
#include "kv/dsp/circuit/Junction.h"
#include "kv/module/ParamSpec.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules::drive {

/// The spec of a pedal knob ("drive", "tone", ...): 0 to 10, default 5, one decimal,
/// smoothed over 20 ms. The circuit sees the smoothed value divided by 10.
constexpr ParamSpec knobOptions(std::string_view id, std::string_view name) noexcept {
    return {.id = id,
            .name = name,
            .min = 0.0f,
            .max = 10.0f,
            .defaultValue = 5.0f,
            .smoothingSeconds = 0.02,
            .decimals = 1};
}

/// The spec of every pedal's last parameter, its output level: -24 to +12 dB, default 0.
constexpr ParamSpec levelOptions() noexcept {
    return {.id = "level",
            .name = "Level",
            .min = -24.0f,
            .max = 12.0f,
            .defaultValue = 0.0f,
            .unit = ParamUnit::decibels,
            .smoothingSeconds = 0.02};
}

/// The oversampling factor that brings a module rate up to a circuit's target rate: the
/// power of two f (up to target / 44100, so 4 for 176.4 kHz and 8 for 352.8 kHz) for
/// which the rate lies below target × 2 / f, else 1. So 44.1 and 48 kHz run 4 times
/// (8 times) oversampled, 88.2 and 96 kHz twice (4 times), and rates at or above the
/// target once. A rate that is not a number runs once. Pure; any thread.
std::uint64_t oversamplingFactorFor(double rate, double targetRate) noexcept;

/// What a pedal's block loop takes for one sub-block: the knob positions (0 to 1) and the
/// smoothed output level in decibels.
template <typename Knobs>
struct SubBlock {
    Knobs knobs;
    double levelDb = 0.0;
};

/// The host of a drive pedal's circuit: oversamples the first input channel, runs the
/// circuit on it sample by sample at the oversampled rate with knobs smoothed per
/// 32-frame sub-block, applies the output level with a per-sample gain ramp, brings the
/// result back to the module's rate and copies it to every output channel.
///
/// A Circuit provides: a `Knobs` record (positions 0 to 1), `static constexpr double
/// targetRate` (Hz), `prepare(rate, Precision)` (knobs at 0.5, state at rest), `set(Knobs)`
/// (recomputes only what depends on a changed position), `reset()` (state at rest),
/// `process(volts) -> volts` (the change from rest) and `outputTrimDb()`. A circuit that
/// also provides `process(double* volts, std::size_t count)` (each value replaced by what
/// process would return for it, in order; count at most maxRun) gets each sub-block's
/// samples in one call, so that it can run them stage by stage. A circuit that provides
/// `settle()` has it called after every sub-block's samples (its filters' denormal guard).
///
/// Owned by one pedal module: prepare on the control thread; reset and process on the
/// thread that runs the graph (no allocation, locks or waits there).
template <typename Circuit>
class PedalHost {
public:
    using Knobs = typename Circuit::Knobs;
    static constexpr std::uint64_t subBlockFrames = 32;
    /// The most oversampled samples in one sub-block: 32 frames at the highest factor.
    static constexpr std::uint64_t maxRun = subBlockFrames * 8;

    /// rate: the module's rate in Hz; maxBlock: the largest block process will see.
    /// Allocates the oversampler's buffers and sets the circuit up with its knobs at 0.5:
    /// the real positions reach it at the first sub-block or reset.
    void prepare(double rate, std::uint64_t maxBlock) {
        factor = oversamplingFactorFor(rate, Circuit::targetRate);
        blockLimit = std::max<std::uint64_t>(1, maxBlock);
        oversampler.prepare(1, blockLimit, factor, dsp::OversamplingQuality::standard);
        latency = static_cast<std::uint64_t>(std::llround(oversampler.latencySamples()));
        circuit.prepare(rate * static_cast<double>(factor), dsp::circuit::shipping);
        lastGain = -1.0;
    }

    // Audio thread.

    /// Brings the circuit to rest at these positions and makes the next sub-block start
    /// its output gain without a ramp.
    void reset(Knobs const& knobs) noexcept {
        oversampler.reset();
        circuit.set(knobs);
        circuit.reset();
        lastGain = -1.0;
    }

    /// One block. `step(frames)` is called once per sub-block, before its samples: it
    /// advances the pedal's parameter ramps by that many frames and returns the
    /// sub-block's SubBlock<Knobs>.
    template <typename Step>
    void process(ProcessContext& context, Step&& step) noexcept;

    std::uint64_t latencySamples() const noexcept { return latency; }

    Circuit circuit;
    dsp::Oversampler oversampler;
    std::uint64_t factor = 1;   ///< 1, 2, 4 or 8
    std::uint64_t latency = 0;  ///< the oversampler's round trip, rounded, at the module's rate
    double lastGain = -1.0;     ///< linear gain at the end of the last sub-block; negative: none yet

private:
    template <typename Step>
    void processChunk(float* samples, std::uint64_t frames, Step& step) noexcept;

    std::uint64_t blockLimit = 1;  ///< the oversampler's buffers hold this many base-rate frames
    double run[maxRun] = {};       ///< one sub-block's samples for a circuit that takes them at once
    double gainDb = std::numeric_limits<double>::quiet_NaN();  ///< the level of the last gain worked out
    double gainOfDb = 1.0;                                     ///< that gain
};

template <typename Circuit>
template <typename Step>
void PedalHost<Circuit>::process(ProcessContext& context, Step&& step) noexcept {
    AudioBlock const out = context.output;
    if (out.channelCount == 0 || out.frameCount == 0) return;
    std::uint64_t const frames = out.frameCount;
    float* const first = out.channel(0);

    // Only the first input channel is heard. Input and output may be the same channel.
    std::uint64_t const fed = context.input.channelCount > 0 ? std::min(frames, context.input.frameCount) : 0;
    if (fed > 0 && context.input.channel(0) != first)
        std::memmove(first, context.input.channel(0), fed * sizeof(float));
    std::fill(first + fed, first + frames, 0.0f);

    // The framework never passes more than the prepared block; should a caller do so
    // anyway, the block runs in prepared-size pieces instead of being cut short.
    for (std::uint64_t done = 0; done < frames;) {
        std::uint64_t const chunk = std::min(frames - done, blockLimit);
        processChunk(first + done, chunk, step);
        done += chunk;
    }

    for (std::uint64_t c = 1; c < out.channelCount; ++c)
        std::memmove(out.channel(c), first, frames * sizeof(float));
}

template <typename Circuit>
template <typename Step>
void PedalHost<Circuit>::processChunk(float* samples, std::uint64_t frames, Step& step) noexcept {
    float* channels[1] = {samples};
    AudioBlock const block{channels, 1, 0, frames};
    AudioBlock const up = oversampler.upsample(block);
    if (up.channelCount == 0) return;  // not prepared
    float* x = up.channel(0);
    std::uint64_t const baseFrames = up.frameCount / factor;

    for (std::uint64_t start = 0; start < baseFrames; start += subBlockFrames) {
        std::uint64_t const m = std::min(subBlockFrames, baseFrames - start);
        SubBlock<Knobs> const settings = step(m);
        circuit.set(settings.knobs);

        // One exponential per sub-block, and none while the level rests; the gain moves
        // linearly across its samples and lands exactly on the new value at the last one.
        double const db = settings.levelDb + circuit.outputTrimDb();
        if (db != gainDb) {
            gainDb = db;
            gainOfDb = dsp::dbToGain(db);
        }
        double const gain = gainOfDb;
        double const startGain = lastGain < 0.0 ? gain : lastGain;
        lastGain = gain;
        std::uint64_t const n = m * factor;
        double const slope = (gain - startGain) / static_cast<double>(n);
        auto const rampAt = [&](std::uint64_t i) {
            return i == n ? gain : startGain + static_cast<double>(i) * slope;
        };
        // A full-scale sample of 1.0 enters the circuit as 2 volts.
        if constexpr (requires(Circuit & c, double* v, std::size_t k) { c.process(v, k); }) {
            for (std::uint64_t i = 0; i < n; ++i) run[i] = 2.0 * static_cast<double>(x[i]);
            circuit.process(run, static_cast<std::size_t>(n));
            for (std::uint64_t i = 1; i <= n; ++i)
                x[i - 1] = static_cast<float>(run[i - 1] * 0.5 * rampAt(i));
            x += n;
        } else {
            for (std::uint64_t i = 1; i <= n; ++i, ++x)
                *x = static_cast<float>(circuit.process(2.0 * static_cast<double>(*x)) * 0.5 * rampAt(i));
        }
        if constexpr (requires(Circuit & c) { c.settle(); }) circuit.settle();
    }
    oversampler.downsample(block);
}

}  // namespace kv::modules::drive
