// The long-term spectrum of a recording for tone matching.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kv/dsp/Fft.h"
#include "kv/tonematch/Spectrum.h"

namespace kv::tonematch {
namespace {

// Reduces a recording to one averaged level per frequency point, plus figures for its length,
// clipping and loudness movement. A first pass measures power and clipping in half-overlapping
// windows; those levels decide which windows count as sound, and only these are transformed and
// averaged. Clipped windows are set aside unless too little sound remains without them. On failure
// the error is a sentence fragment, which matchRig completes with a subject such as "The
// reference".
constexpr char const* tooShort = "has less than a second of sound to compare";
/// 16 kHz and a semitone: the top point's band still fits below it.
constexpr double highestTopHz = 16951.409509748726;
constexpr float clipLevel = 0.999f;

/// The element at `index` of the ascending order of `values` (a copy, partly sorted).
double ranked(std::vector<double> values, std::size_t index) {
    // The index must be below the size, so callers take it as a fraction of size - 1. Working on a
    // copy leaves the caller's levels in time order for the gating that follows.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

// Power is floored at 1e-30, or -300 dB, so digital silence still gives a finite level. With the
// floor as the first argument, std::max also turns NaN into -300 dB, which keeps the ordering in
// ranked valid.
double decibels(double power) {
    return 10.0 * std::log10(std::max(1e-30, power));
}

/// 90th minus 10th percentile of the 50 ms block levels, over the blocks within 30 dB
/// of the loud one: how much the playing's loudness moves.
float loudnessSpread(ConstAudioBlock audio, double sampleRate) {
    // At 48 kHz a block is 2400 samples; samples after the last whole block are ignored.
    std::uint64_t const length = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(0.05 * sampleRate));
    std::uint64_t const count = audio.frameCount / length;
    if (count == 0) return 0.0f;
    std::vector<double> levels(count, 0.0);
    for (std::uint64_t c = 0; c < audio.channelCount; ++c) {
        float const* x = audio.channel(c);
        for (std::uint64_t b = 0; b < count; ++b) {
            double sum = 0.0;
            for (std::uint64_t i = b * length, end = i + length; i < end; ++i)
                sum += static_cast<double>(x[i]) * x[i];
            levels[b] += sum;
        }
    }
    double const scale = static_cast<double>(length * audio.channelCount);
    for (double& level : levels) level = decibels(level / scale);
    double const loud = ranked(levels, static_cast<std::size_t>(0.9 * static_cast<double>(count - 1)));
    double const floor = std::max(loud - 30.0, -70.0);
    std::vector<double> loudBlocks;
    for (double level : levels)
        if (level >= floor) loudBlocks.push_back(level);
    // Reached only when the loud level itself is under -70 dB and no block rises above that; the
    // spread is then measured down to the -300 dB floor of decibels.
    if (loudBlocks.empty()) return static_cast<float>(loud + 300.0);
    std::size_t const quiet = static_cast<std::size_t>(0.1 * static_cast<double>(loudBlocks.size() - 1));
    return static_cast<float>(loud - ranked(std::move(loudBlocks), quiet));
}

}  // namespace

std::optional<Spectrum> analyse(ConstAudioBlock audio, double sampleRate, std::string& error) {
    // The negated comparison refuses a NaN rate as well as zero and negative ones.
    if (!(sampleRate > 0.0) || audio.channelCount == 0) {
        error = tooShort;
        return std::nullopt;
    }
    // The loop's bound only stops an infinite rate; no recording reaches it.
    std::uint64_t fftSize = 1024;
    // A window lasts at least 0.17 s: at 48 kHz that asks for 8160 samples, so the size becomes
    // 8192 and the bins lie 5.86 Hz apart.
    while (static_cast<double>(fftSize) < 0.17 * sampleRate && fftSize < (std::uint64_t{1} << 40))
        fftSize *= 2;
    std::uint64_t const frames = audio.frameCount;
    // This also keeps the unsigned subtraction for the window count from wrapping below zero.
    if (frames < fftSize) {
        error = tooShort;
        return std::nullopt;
    }
    std::uint64_t const hop = fftSize / 2;
    std::uint64_t const channels = audio.channelCount;
    // 48000 frames with a size of 8192 give 39808 / 4096 = 9, plus 1 = 10 windows. Their 11 hops
    // cover 45056 frames; a tail shorter than a hop is not measured.
    std::uint64_t const windows = (frames - fftSize) / hop + 1;

    // Window k is hops k and k + 1, so each hop's power and clipping is found once.
    std::uint64_t const hops = windows + 1;
    std::vector<double> hopPower(hops, 0.0);
    std::vector<std::uint8_t> hopClipped(hops, 0);
    for (std::uint64_t c = 0; c < channels; ++c) {
        float const* x = audio.channel(c);
        std::uint64_t run = 0;  // samples in a row at the clip level, per channel
        for (std::uint64_t h = 0; h < hops; ++h) {
            double sum = 0.0;
            bool clipped = false;
            for (std::uint64_t i = h * hop, end = i + hop; i < end; ++i) {
                float const v = x[i];
                sum += static_cast<double>(v) * v;
                // Three samples in a row must reach the level, so a lone full-scale peak is not
                // clipping. The run carries over from hop to hop, so clipping across a boundary is
                // still found in the later hop.
                run = std::abs(v) >= clipLevel ? run + 1 : 0;
                clipped = clipped || run >= 3;
            }
            hopPower[h] += sum;
            if (clipped) hopClipped[h] = 1;
        }
    }
    // Dividing by samples and channels gives a mean square, so a full-scale sine reads about -3 dB
    // however many channels carry it.
    double const windowScale = static_cast<double>(fftSize * channels);
    std::vector<double> levels(windows);
    for (std::uint64_t k = 0; k < windows; ++k)
        levels[k] = decibels((hopPower[k] + hopPower[k + 1]) / windowScale);

    double const loud = ranked(levels, static_cast<std::size_t>(0.9 * static_cast<double>(windows - 1)));
    if (loud < -90.0) {
        error = "is silent";
        return std::nullopt;
    }
    // A loud level of -20 dB puts the gate at -60; one of -50 puts it at -70, not -90, so faint
    // noise is not taken for playing.
    double const gate = std::max(loud - 40.0, -70.0);
    // Windows overlap by half, so n adjoining ones span n + 1 hops, and none span nothing. At 48
    // kHz, 11 windows are needed for a second: 12 × 4096 = 49152 samples.
    auto const soundOf = [&](std::uint64_t n) {
        return static_cast<double>(n * hop + (n > 0 ? hop : 0)) / sampleRate;
    };
    std::vector<std::uint64_t> selected, clipped;
    for (std::uint64_t k = 0; k < windows; ++k) {
        if (!(levels[k] >= gate)) continue;
        (hopClipped[k] != 0 || hopClipped[k + 1] != 0 ? clipped : selected).push_back(k);
    }

    Spectrum spectrum;
    if (soundOf(selected.size()) < 1.0) {
        if (soundOf(selected.size() + clipped.size()) < 1.0) {
            error = tooShort;
            return std::nullopt;
        }
        // The clipped windows were gathered separately, so sorting restores time order after the
        // merge.
        selected.insert(selected.end(), clipped.begin(), clipped.end());
        std::sort(selected.begin(), selected.end());
        spectrum.includesClipping = true;
    } else {
        spectrum.clippedSeconds = soundOf(clipped.size());
    }
    spectrum.soundSeconds = soundOf(selected.size());

    // One transform, window, frame and accumulator serve every window and channel.
    dsp::Fft fft;
    fft.prepare(fftSize);
    std::vector<float> window(fftSize), frame(fftSize);
    // A periodic Hann window: dividing by fftSize rather than fftSize - 1 makes two copies half a
    // window apart add up to exactly 1.
    for (std::uint64_t i = 0; i < fftSize; ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                            static_cast<double>(fftSize)));
    std::uint64_t const bins = fftSize / 2 + 1;
    std::vector<float> re(bins), im(bins);
    std::vector<double> power(bins, 0.0);
    for (std::uint64_t k : selected)
        for (std::uint64_t c = 0; c < channels; ++c) {
            float const* x = audio.channel(c) + k * hop;
            for (std::uint64_t i = 0; i < fftSize; ++i) frame[i] = x[i] * window[i];
            fft.forward(frame, re, im);
            for (std::uint64_t b = 0; b < bins; ++b)
                power[b] += static_cast<double>(re[b]) * re[b] + static_cast<double>(im[b]) * im[b];
        }
    // At least a second was selected, so the count is not zero. Power stays summed over channels
    // and unscaled for the transform size, so the levels only serve relative comparison.
    for (double& p : power) p /= static_cast<double>(selected.size());

    spectrum.topHz = std::min(0.45 * sampleRate, highestTopHz);
    double const binHz = sampleRate / static_cast<double>(fftSize);
    double const semitone = std::exp2(1.0 / 12.0);
    for (std::size_t m = 0; m < pointCount; ++m) {
        double const hz = pointHz(m);
        if (hz > spectrum.topHz) {
            spectrum.levels[m] = unmeasuredDb;
            continue;
        }
        // A semitone either side, but never under a bin and a half, and never DC.
        double const from = std::ceil(std::min(hz - 1.5 * binHz, hz / semitone) / binHz);
        // For 100 Hz at 48 kHz the bin-and-a-half limit wins and bins 16 to 18 are used; at 1 kHz
        // the semitone wins, with bins 162 to 180.
        double const to = std::floor(std::max(hz + 1.5 * binHz, hz * semitone) / binHz);
        std::uint64_t const lo = from < 1.0 ? 1 : static_cast<std::uint64_t>(from);
        std::uint64_t const hi =
            std::min<std::uint64_t>(fftSize / 2, static_cast<std::uint64_t>(std::max(0.0, to)));
        double sum = 0.0;
        for (std::uint64_t b = lo; b <= hi; ++b) sum += power[b];
        // A mean per bin, not a band total, so wider bands at high frequencies do not read louder.
        // compare relies on this when it weights by hertz.
        double const mean = hi >= lo ? sum / static_cast<double>(hi - lo + 1) : 0.0;
        spectrum.levels[m] = static_cast<float>(decibels(mean));
    }
    spectrum.spreadDb = loudnessSpread(audio, sampleRate);
    spectrum.seconds = static_cast<double>(frames) / sampleRate;
    return spectrum;
}

}  // namespace kv::tonematch
