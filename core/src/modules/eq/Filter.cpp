/*
 * Trims both ends of the spectrum with a bank of four biquad sections: 0 and 1 are high-pass, 2
 * and 3 low-pass, and the second of each pair joins in for the steep slope. Sections switch on and
 * off by fading their weights, so process follows one path at either slope. Per frame it advances
 * the cutoff ramps, redesigns the sections when that is due, then gives the bank each sample with
 * the four weights. prepare sets the rate and fade lengths and ends in reset, so it has to come
 * before process.
 */
#include "kv/modules/eq/Filter.h"

#include <algorithm>
#include <cmath>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteSample.h"

namespace kv::modules {

ModuleInfo const Filter::info{.id = "core.eq.filter",
                              .version = 1,
                              .name = "Filter",
                              .category = "eq",
                              .tags = tags,
                              .description = "Trims the lows and the highs.",
                              .inputChannels = 2,
                              .outputChannels = 2,
                              .inputBuses = 1,
                              .outputBuses = 1,
                              .face = "faces/filter.gear.json",
                              .bands = bands,
                              .listed = true};

namespace {

// The cuts switch themselves off at the ends of their ranges.
constexpr float lowCutOffHz = 20.5f;
constexpr float highCutOffHz = 19900.0f;
constexpr double weightFadeSeconds = 0.02;
// One section alone is a Butterworth second order; two in series make a fourth-order
// Butterworth response with these Qs (1 / (2 cos(π/8)) and 1 / (2 cos(3π/8))).
constexpr double singleQ = 0.70710678;
constexpr double fourthOrderFirstQ = 0.5411961;
constexpr double fourthOrderSecondQ = 1.30656296;

}  // namespace

// Gives the weight each section should fade to, in bank order. A low cut of 80 Hz, a high cut of
// 19900 Hz and slope 1 yield {1, 1, 0, 0}: the comparisons are strict, so the limit itself counts
// as off.
std::array<float, Filter::sectionCount> Filter::wantedWeights() const noexcept {
    float const low = params.lowCut.get() > lowCutOffHz ? 1.0f : 0.0f;
    float const high = params.highCut.get() < highCutOffHz ? 1.0f : 0.0f;
    bool const steep = std::round(params.slope.get()) == 1.0f;
    return {low, steep ? low : 0.0f, high, steep ? high : 0.0f};
}

void Filter::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    double const fadeFrames = std::round(weightFadeSeconds * sampleRate);
    // At 48000 Hz the fade is 960 frames. The test for a positive count comes first because
    // casting a negative or NaN double to an unsigned type is undefined.
    for (LinearRamp& weight : weights)
        weight.setLength(fadeFrames > 0.0 ? static_cast<std::uint64_t>(fadeFrames) : 0);
    reset();
}

void Filter::reset() noexcept {
    bank.reset();
    frame = 0;
    // Makes the next frame design all the sections at once, at the current rate, instead of
    // gliding from old coefficients.
    designed = false;
    std::array<float, sectionCount> const wanted = wantedWeights();
    for (std::size_t s = 0; s < sectionCount; ++s) weights[s].jumpTo(wanted[s]);
}

void Filter::process(ProcessContext& context) noexcept {
    std::array<float, sectionCount> const wanted = wantedWeights();
    for (std::size_t s = 0; s < sectionCount; ++s) weights[s].retarget(wanted[s]);
    double const firstQ = std::round(params.slope.get()) == 1.0f ? fourthOrderFirstQ : singleQ;
    std::uint64_t const channels =
        std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});
    std::array<float, sectionCount> blend{};

    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        // Both ramps step on every frame although their values matter only on design frames;
        // inside the branch below they would run too slowly.
        float const lowHz = params.lowCut.ramp.next();
        float const highHz = params.highCut.ramp.next();
        if (!designed || frame % eq::designFrames == 0) {
            // Within a run the last glide has just landed, so an unchanged design would
            // glide to where the sections already are: skip it.
            if (!designed || lowHz != designedLowHz || highHz != designedHighHz || firstQ != designedFirstQ) {
                bool const atOnce = !designed;
                bank.design(0, dsp::designBiquad(dsp::BiquadShape::highPass, sampleRate, lowHz, firstQ, 0.0),
                            atOnce);
                // The second section of a pair is tuned even at the single slope, where its weight
                // is 0 or fading there, so a change to steep fades in a filter already at the
                // right frequency.
                bank.design(
                    1,
                    dsp::designBiquad(dsp::BiquadShape::highPass, sampleRate, lowHz, fourthOrderSecondQ, 0.0),
                    atOnce);
                bank.design(2, dsp::designBiquad(dsp::BiquadShape::lowPass, sampleRate, highHz, firstQ, 0.0),
                            atOnce);
                bank.design(
                    3,
                    dsp::designBiquad(dsp::BiquadShape::lowPass, sampleRate, highHz, fourthOrderSecondQ, 0.0),
                    atOnce);
                designedLowHz = lowHz;
                designedHighHz = highHz;
                designedFirstQ = firstQ;
            }
            designed = true;
        }
        for (std::size_t s = 0; s < sectionCount; ++s) blend[s] = weights[s].next();
        for (std::uint64_t c = 0; c < channels; ++c)
            context.output.channel(c)[i] = bank.process(c, finiteSample(context.input.channel(c)[i]), blend);
        ++frame;
    }
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Filter)
