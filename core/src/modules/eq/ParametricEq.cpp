/*
 * Filters the signal through six biquad sections (low cut, low shelf, two peaks, high shelf, high
 * cut) and offers a spectrum of the result. process steps all the parameter ramps per frame,
 * redesigns the sections at intervals, and stores the mean of the filtered channels in a ring of
 * atomic samples. read copies that ring, windows it, transforms it and reports one peak level in
 * dB per logarithmic band. The two sides share only the ring, its write index and the rate;
 * prepare must have sized the buffers before read gives anything.
 */
#include "kv/modules/eq/ParametricEq.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteSample.h"

namespace kv::modules {

ModuleInfo const ParametricEq::info{.id = "core.eq.parametric",
                                    .version = 1,
                                    .name = "Parametric EQ",
                                    .category = "eq",
                                    .tags = tags,
                                    .description = "Shapes the tone band by band, over the sound's spectrum.",
                                    .inputChannels = 2,
                                    .outputChannels = 2,
                                    .inputBuses = 1,
                                    .outputBuses = 1,
                                    .face = "faces/parametric-eq.gear.json",
                                    .readingSpecs = readingSpecs,
                                    .bands = bands,
                                    .listed = true};

namespace {

constexpr double butterworthQ = 0.70710678;
constexpr double cutFadeSeconds = 0.02;
// A real transform of N samples has N/2 + 1 distinct bins, from 0 Hz up to half the rate.
constexpr std::size_t bins = ParametricEq::historyFrames / 2 + 1;
// A full-scale sine at a bin centre has magnitude N/4 after the Hann window: scaled by
// this it reads 1 (0 dB).
constexpr double sineScale = 1.0 / 1024.0;
constexpr double lowestBandHz = 20.0;
constexpr double floorDb = -120.0;

/// A bin number from a frequency in bins, limited to 0 … `last` (NaN counts as 0).
std::size_t binAt(double bin, std::size_t last) noexcept {
    // Written as a negation so that NaN lands here too; the upper limit is also tested before the
    // cast, since converting an out-of-range double to an integer is undefined.
    if (!(bin > 0.0)) return 0;
    return bin >= static_cast<double>(last) ? last : static_cast<std::size_t>(bin);
}

float wantedWeight(Param const& toggle) noexcept {
    return toggle.get() >= 0.5f ? 1.0f : 0.0f;
}

}  // namespace

void ParametricEq::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    double const fadeFrames = std::round(cutFadeSeconds * sampleRate);
    // At 44100 Hz the cuts fade over 882 frames; a rate of 0 gives length 0.
    std::uint64_t const length = fadeFrames > 0.0 ? static_cast<std::uint64_t>(fadeFrames) : 0;
    lowCutWeight.setLength(length);
    highCutWeight.setLength(length);
    fft.prepare(historyFrames);
    timeBuffer.assign(historyFrames, 0.0f);
    re.assign(bins, 0.0f);
    im.assign(bins, 0.0f);
    // Periodic Hann, so that a sine at a bin centre falls in that bin alone.
    window.resize(historyFrames);
    for (std::size_t k = 0; k < historyFrames; ++k)
        window[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) /
                                                            static_cast<double>(historyFrames)));
    reset();
}

void ParametricEq::reset() noexcept {
    bank.reset();
    frame = 0;
    designed = false;
    lowCutWeight.jumpTo(wantedWeight(params.lowCutOn));
    highCutWeight.jumpTo(wantedWeight(params.highCutOn));
    // writeIndex keeps its value: it is used modulo historyFrames, and a ring full of zeros reads
    // the same from any start.
    for (std::atomic<float>& sample : history) sample.store(0.0f, std::memory_order_relaxed);
}

// Steps every ramp once, so it must be called exactly once per frame. Braced lists are evaluated
// left to right, and designSections picks the values by their position here.
ParametricEq::Design ParametricEq::currentDesign() noexcept {
    return {{params.lowCut.ramp.next(), params.lowFreq.ramp.next(), params.lowGain.ramp.next(),
             params.mid1Freq.ramp.next(), params.mid1Gain.ramp.next(), params.mid1Q.ramp.next(),
             params.mid2Freq.ramp.next(), params.mid2Gain.ramp.next(), params.mid2Q.ramp.next(),
             params.highFreq.ramp.next(), params.highGain.ramp.next(), params.highCut.ramp.next()}};
}

void ParametricEq::designSections(Design const& d, bool atOnce) noexcept {
    using dsp::BiquadShape;
    auto const& v = d.values;
    double const rate = sampleRate;
    bank.design(0, dsp::designBiquad(BiquadShape::highPass, rate, v[0], butterworthQ, 0.0), atOnce);
    bank.design(1, dsp::designBiquad(BiquadShape::lowShelf, rate, v[1], butterworthQ, v[2]), atOnce);
    // The parameters are stored as frequency, gain, Q, but designBiquad takes Q before gain, so
    // the last two indices are swapped.
    bank.design(2, dsp::designBiquad(BiquadShape::peak, rate, v[3], v[5], v[4]), atOnce);
    bank.design(3, dsp::designBiquad(BiquadShape::peak, rate, v[6], v[8], v[7]), atOnce);
    bank.design(4, dsp::designBiquad(BiquadShape::highShelf, rate, v[9], butterworthQ, v[10]), atOnce);
    bank.design(5, dsp::designBiquad(BiquadShape::lowPass, rate, v[11], butterworthQ, 0.0), atOnce);
}

void ParametricEq::process(ProcessContext& context) noexcept {
    lowCutWeight.retarget(wantedWeight(params.lowCutOn));
    highCutWeight.retarget(wantedWeight(params.highCutOn));
    std::uint64_t const channels =
        std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});
    // Turns the channel sum into a mean: outputs of 0.8 and 0.4 are stored as 0.6. The lower bound
    // of 1 avoids dividing by zero when there are no channels.
    float const channelScale = 1.0f / static_cast<float>(std::max<std::uint64_t>(channels, 1));
    std::uint64_t index = writeIndex.load(std::memory_order_relaxed);
    // The shelves and peaks stay at full weight, since a gain of 0 dB already makes them neutral;
    // only the first and last entries, the two cuts, change below.
    std::array<float, sectionCount> weights{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        Design const d = currentDesign();
        if (!designed || frame % eq::designFrames == 0) {
            // Within a run the last glide has just landed, so an unchanged design would
            // glide to where the sections already are: skip it.
            if (!designed || d != lastDesign) designSections(d, !designed);
            lastDesign = d;
            designed = true;
        }
        weights.front() = lowCutWeight.next();
        weights.back() = highCutWeight.next();
        float sum = 0.0f;
        for (std::uint64_t c = 0; c < channels; ++c) {
            float const y = bank.process(c, finiteSample(context.input.channel(c)[i]), weights);
            context.output.channel(c)[i] = y;
            sum += y;
        }
        history[index % historyFrames].store(sum * channelScale, std::memory_order_relaxed);
        ++index;
        ++frame;
    }
    // Released after the block's samples are stored and paired with the acquire in read, so a
    // reader that sees this index also sees the samples before it.
    writeIndex.store(index, std::memory_order_release);
}

void ParametricEq::read(std::span<float> out) const {
    // Returns with out untouched when it is too short or prepare has not run yet.
    if (out.size() < spectrumBands || timeBuffer.size() != historyFrames) return;
    // The index names the slot to be overwritten next, which holds the oldest sample, so copying
    // from there puts the ring in time order.
    std::uint64_t const start = writeIndex.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < historyFrames; ++i)
        timeBuffer[i] = history[(start + i) % historyFrames].load(std::memory_order_relaxed) * window[i];
    // timeBuffer, re and im are scratch space belonging to the module, so two calls of read must
    // not overlap.
    fft.forward(timeBuffer, re, im);

    double const binHz = sampleRate / static_cast<double>(historyFrames);
    // The bands cover a factor of 1000 in equal ratios, from 20 Hz to 20 kHz.
    double const ratio = std::pow(1000.0, 1.0 / static_cast<double>(spectrumBands));
    for (std::size_t band = 0; band < spectrumBands; ++band) {
        double const lowHz = lowestBandHz * std::pow(ratio, static_cast<double>(band));
        double const highHz = lowHz * ratio;
        // Every band holds at least one bin, so neighbouring low bands may share one.
        std::size_t const first = binAt(std::floor(lowHz / binHz), bins - 1);
        // end is exclusive. With bins 11.72 Hz wide, a band from 20 to 22 Hz gives first = 1 and
        // end = 2, so it looks at bin 1 alone.
        std::size_t const end = std::max(binAt(std::ceil(highHz / binHz), bins), first + 1);
        double peak = 0.0;
        for (std::size_t k = first; k < end; ++k)
            peak = std::max(peak, std::hypot(static_cast<double>(re[k]), static_cast<double>(im[k])));
        // The lower bound keeps silence from reaching the logarithm as 0; it equals -180 dB, which
        // floorDb then raises to -120.
        double const levelDb = dsp::gainToDb(std::max(peak * sineScale, 1e-9));
        out[band] = static_cast<float>(std::max(levelDb, floorDb));
    }
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::ParametricEq)
