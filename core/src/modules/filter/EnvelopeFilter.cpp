/*
 * Sweeps a resonant state-variable filter with the loudness of the input. For each frame the
 * loudest channel feeds one envelope, the envelope becomes a sweep amount, and that amount moves
 * the cutoff up or down in octaves from the base frequency. Both channels get the same
 * coefficients, so they sweep together. Shape changes crossfade through weights, while frequency
 * and Q glide by constant ratios. The last sweep value of a block is published in an atomic, from
 * which read takes it.
 */
#include "kv/modules/filter/EnvelopeFilter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"
#include "kv/modules/filter/LevelFollower.h"

namespace kv::modules {

std::array<std::string_view, 4> const EnvelopeFilter::tags{"envelope filter", "auto-wah", "filter", "funk"};
std::array<std::string_view, 3> const EnvelopeFilter::shapes{"Low-pass", "Band-pass", "High-pass"};
std::array<std::string_view, 2> const EnvelopeFilter::directions{"Up", "Down"};
std::array<ReadingSpec, 1> const EnvelopeFilter::readingSpecs{
    ReadingSpec{.id = "sweep", .name = "Sweep", .kind = ReadingKind::level, .unit = ParamUnit::percent}};

ModuleInfo const EnvelopeFilter::info{.id = "core.filter.envelope",
                                      .version = 1,
                                      .name = "Envelope Filter",
                                      .category = "filter",
                                      .tags = tags,
                                      .description = "A resonant filter swept by how hard you play.",
                                      .face = "faces/envelope-filter.gear.json",
                                      .mixControl = true,
                                      .readingSpecs = readingSpecs,
                                      .listed = false};

void EnvelopeFilter::RatioGlide::jumpTo(double value) noexcept {
    current = target = value;
    ratio = 1.0;
    remaining = 0;
}

// Starts a glide that multiplies by a constant ratio, so equal times cover equal musical
// intervals: 500 to 2000 in 4 steps uses 1.414 and passes 707, 1000 and 1414. process calls this
// every block, and the early return keeps an unchanged target from restarting a running glide.
void EnvelopeFilter::RatioGlide::retarget(double value) noexcept {
    if (value == target) return;
    target = value;
    // A ratio needs two positive ends, since the logarithm fails otherwise; such values are taken
    // at once.
    if (length == 0 || !(current > 0.0) || !(value > 0.0)) {
        jumpTo(value);
        return;
    }
    remaining = length;
    ratio = std::exp(std::log(value / current) / static_cast<double>(length));
}

double EnvelopeFilter::RatioGlide::next() noexcept {
    if (remaining == 0) return target;
    // The last step takes the target itself, so rounding errors from the repeated multiplication
    // do not remain.
    current = --remaining == 0 ? target : current * ratio;
    return current;
}

void EnvelopeFilter::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    attackCoefficient = filter::followerCoefficient(0.003, sampleRate);
    releaseCoefficient = filter::followerCoefficient(0.15, sampleRate);
    auto const samples = [&](double seconds) {
        double const n = std::round(seconds * sampleRate);
        return n > 0.0 ? static_cast<std::uint64_t>(n) : 0;
    };
    for (LinearRamp& weight : weights) weight.setLength(samples(0.01));
    frequencyGlide.length = qGlide.length = samples(0.08);
    reset();
}

void EnvelopeFilter::reset() noexcept {
    envelope = 0.0f;
    for (dsp::Svf& filter : filters) filter.reset();
    // Rounded and clamped to 0 to 2 so that the cast is defined and exactly one weight is chosen.
    auto const shape = static_cast<std::uint64_t>(std::clamp(std::round(params.shape.get()), 0.0f, 2.0f));
    for (std::uint64_t w = 0; w < weights.size(); ++w) weights[w].jumpTo(w == shape ? 1.0f : 0.0f);
    frequencyGlide.jumpTo(params.frequency.get());
    qGlide.jumpTo(params.resonance.get());
    sweep.store(0.0f, std::memory_order_relaxed);
}

void EnvelopeFilter::read(std::span<float> out) const {
    if (!out.empty()) out[0] = sweep.load(std::memory_order_relaxed);
}

void EnvelopeFilter::process(ProcessContext& context) noexcept {
    // Attack and decay are given in milliseconds, the follower takes seconds. These values replace
    // the ones from prepare at the start of every block.
    attackCoefficient = filter::followerCoefficient(params.attack.get() * 0.001, sampleRate);
    releaseCoefficient = filter::followerCoefficient(params.decay.get() * 0.001, sampleRate);
    auto const shape = static_cast<std::uint64_t>(std::clamp(std::round(params.shape.get()), 0.0f, 2.0f));
    for (std::uint64_t w = 0; w < weights.size(); ++w) weights[w].retarget(w == shape ? 1.0f : 0.0f);
    bool const down = std::round(params.direction.get()) >= 1.0f;
    frequencyGlide.retarget(params.frequency.get());
    qGlide.retarget(params.resonance.get());
    std::uint64_t const channels =
        std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});

    // The filter's g for its lowest cutoff, 20 Hz, computed once because the rate is fixed within
    // a block.
    double const lowestG = std::tan(std::numbers::pi * 20.0 / sampleRate);
    float lastSweep = sweep.load(std::memory_order_relaxed);
    // Read once per block, like Attack and Decay; only Level is taken through its ramp.
    float const sensitivity = params.sensitivity.get();
    float const range = params.range.get();
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        float u = 0.0f;
        for (std::uint64_t c = 0; c < channels; ++c)
            u = std::max(u, std::abs(finiteOrZero(context.input.channel(c)[i])));
        envelope = filter::follow(envelope, u, attackCoefficient, releaseCoefficient);
        float const s = filter::sweepFromLevel(envelope, sensitivity);
        lastSweep = s;

        double const base = frequencyGlide.next();
        double const q = qGlide.next();
        // With a base of 400 Hz, a sweep of 0.5 and a range of 2, this is one octave: 800 Hz going
        // up, 200 Hz going down.
        double const octaves = (down ? -1.0 : 1.0) * s * range;
        float const wl = weights[0].next(), wb = weights[1].next(), wh = weights[2].next();
        double const fc = base * std::exp2(octaves);
        // Held between 20 Hz and 0.45 × rate whatever Frequency, Range and Direction ask.
        double const g =
            fc < 20.0 ? lowestG : std::tan(std::numbers::pi * std::min(0.45 * sampleRate, fc) / sampleRate);

        float const levelDb = params.level.ramp.next();
        // The conversion from decibels runs only while the level is moving.
        if (levelDb != lastLevelDb) {
            lastLevelDb = levelDb;
            levelGain = dsp::dbToGain(levelDb, -100.0f);
        }
        // Placed after the glides, ramps and envelope, so they keep time even in a block without
        // channels.
        if (channels == 0) continue;
        double const k = 1.0 / q;
        // The last three values mix the input, the band output and the low output. High-pass is
        // input - k × band - low, so the weights combine into one set: low-pass alone gives {0, 0,
        // 1}, band-pass {0, k, 0}, high-pass {1, -k, -1}. The factor k holds the band-pass peak at
        // 1 for any Q.
        dsp::SvfCoefficients const coefficients{g, k, wh, (wb - wh) * k, wl - wh};
        for (std::uint64_t c = 0; c < channels; ++c) {
            filters[c].setCoefficients(coefficients);
            context.output.channel(c)[i] =
                filters[c].process(finiteOrZero(context.input.channel(c)[i])) * levelGain;
        }
    }
    sweep.store(lastSweep, std::memory_order_relaxed);
    silenceChannelsFrom(context.output, channels);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::EnvelopeFilter)
