/*
 * Measures integrated loudness in LUFS over a whole block of audio. The samples of a channel run
 * through the two filter stages from kWeighting, and their squares are summed per 100 ms step over
 * all channels. Overlapping blocks are built from those steps, so the filters run once however
 * many blocks share a step. The block powers are averaged twice, first over blocks above the
 * absolute gate, then over blocks above a gate derived from that first mean.
 */
#include "kv/loudness/IntegratedLoudness.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace kv::loudness {

namespace {

// The standard's analogue prototypes, which give its published 48 kHz coefficients
// exactly and the same curve at any other rate.
constexpr double shelfHz = 1681.974450955533;
constexpr double shelfGainDb = 3.999843853973347;
constexpr double shelfQ = 0.7071752369554196;
constexpr double highPassHz = 38.13547087602444;
constexpr double highPassQ = 0.5003270373238773;
// The offset that makes a 997 Hz sine read its own mean-square level.
constexpr double offsetDb = -0.691;
constexpr double absoluteGate = -70.0;
// Added to the first gated mean, so a mean of -20 LUFS puts the second gate at -30 LUFS.
constexpr double relativeGateLu = -10.0;

// Needs a positive argument, because log10 of zero is minus infinity. A mean square of 1.0 gives
// -0.691.
double toLufs(double meanSquare) { return offsetDb + 10.0 * std::log10(meanSquare); }

}  // namespace

// The tan() warps the corner frequency for the bilinear transform, which is why the coefficients
// must be recomputed for another sample rate. In both stages a holds the two feedback terms with
// the leading one divided out to 1.
std::array<KWeightingStage, 2> kWeighting(double sampleRate) {
    std::array<KWeightingStage, 2> stages;
    {
        double const k = std::tan(std::numbers::pi * shelfHz / sampleRate);
        double const vh = std::pow(10.0, shelfGainDb / 20.0);
        double const vb = std::pow(vh, 0.4996667741545416);
        double const a0 = 1.0 + k / shelfQ + k * k;
        stages[0].b = {(vh + vb * k / shelfQ + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / shelfQ + k * k) / a0};
        stages[0].a = {2.0 * (k * k - 1.0) / a0, (1.0 - k / shelfQ + k * k) / a0};
    }
    {
        double const k = std::tan(std::numbers::pi * highPassHz / sampleRate);
        double const a0 = 1.0 + k / highPassQ + k * k;
        stages[1].b = {1.0, -2.0, 1.0};
        stages[1].a = {2.0 * (k * k - 1.0) / a0, (1.0 - k / highPassQ + k * k) / a0};
    }
    return stages;
}

std::optional<double> integratedLufs(ConstAudioBlock audio, double sampleRate) {
    std::uint64_t const frames = audio.frameCount;
    auto const block = static_cast<std::uint64_t>(std::llround(0.4 * sampleRate));
    auto const step = static_cast<std::uint64_t>(std::llround(0.1 * sampleRate));
    // At 48 kHz a block is 19200 frames and a step 4800. Audio shorter than one block has no
    // integrated loudness.
    if (audio.channelCount == 0 || block == 0 || step == 0 || frames < block) return std::nullopt;

    // K-weighted power summed over channels, per 100 ms step; a block is four steps.
    std::uint64_t const steps = frames / step;
    std::vector<double> stepPower(steps, 0.0);
    std::array<KWeightingStage, 2> const stages = kWeighting(sampleRate);
    for (std::uint64_t c = 0; c < audio.channelCount; ++c) {
        float const* x = audio.channel(c);
        std::array<std::array<double, 2>, 2> state{};  // transposed direct form II per stage
        // Frames after the last whole step are left out, which also keeps i / step inside
        // stepPower.
        for (std::uint64_t i = 0; i < steps * step; ++i) {
            double y = x[i];
            for (std::size_t s = 0; s < 2; ++s) {
                KWeightingStage const& f = stages[s];
                double const out = f.b[0] * y + state[s][0];
                // Uses state[s][1] from the previous sample, so it must run before the next line
                // overwrites it.
                state[s][0] = f.b[1] * y - f.a[0] * out + state[s][1];
                state[s][1] = f.b[2] * y - f.a[1] * out;
                y = out;
            }
            stepPower[i / step] += y * y;
        }
    }
    std::uint64_t const perBlock = block / step;
    std::vector<double> blocks;
    // Blocks start one step apart: ten steps with four per block give seven blocks.
    for (std::uint64_t first = 0; first + perBlock <= steps; ++first) {
        double sum = 0.0;
        for (std::uint64_t k = 0; k < perBlock; ++k) sum += stepPower[first + k];
        blocks.push_back(sum / static_cast<double>(perBlock * step));
    }

    auto const gatedMean = [&](double gateLufs) -> std::optional<double> {
        double sum = 0.0;
        std::uint64_t count = 0;
        for (double const power : blocks)
            if (power > 0.0 && toLufs(power) > gateLufs) {
                sum += power;
                ++count;
            }
        if (count == 0) return std::nullopt;
        return sum / static_cast<double>(count);
    };
    std::optional<double> const aboveAbsolute = gatedMean(absoluteGate);
    if (!aboveAbsolute) return std::nullopt;
    std::optional<double> const aboveRelative = gatedMean(toLufs(*aboveAbsolute) + relativeGateLu);
    return aboveRelative ? std::optional<double>(toLufs(*aboveRelative)) : std::nullopt;
}

}  // namespace kv::loudness
