/*
 * Makes the lower octaves by dividing down the cycles of a single note, and the upper one with a
 * pitch voice at ratio 2. For each sample lowVoices() updates the envelope, filters the input down
 * to its fundamental and flips two square waves on its upward crossings; fired() then measures the
 * interval and picks a new goal for the filter's cutoff, which later samples glide to. The squares
 * are scaled by the envelope, gated, filtered and added to the dry signal. prepare() must come
 * first, since the counters and glides are derived from the rate.
 */
#include "kv/modules/pitch/Octaver.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {

std::array<std::string_view, 4> const Octaver::tags{"octave", "pitch", "sub", "synth"};

ModuleInfo const Octaver::info{.id = "core.pitch.octaver",
                               .version = 1,
                               .name = "Octaver",
                               .category = "pitch",
                               .tags = tags,
                               .description = "One and two octaves down, and one up, under single notes.",
                               .face = "faces/octaver.gear.json",
                               .listed = false};

namespace {

constexpr double butterworthQ = 0.70710678118654752;
/// Below this envelope nothing is played: the tracker goes back to waiting.
constexpr float quietEnvelope = 0.0015f;
constexpr float quietLevel = 0.00015f;

// The floor of 1 also catches zero, negative and NaN inputs.
std::uint64_t roundedAtLeastOne(double x) noexcept {
    double const n = std::round(x);
    return n >= 1.0 ? static_cast<std::uint64_t>(n) : 1;
}

/// 1 − exp(−1 / (seconds × rate)), or 1 (no smoothing) without a positive rate.
float smoothing(double seconds, double rate) noexcept {
    return rate > 0.0 ? static_cast<float>(1.0 - std::exp(-1.0 / (seconds * rate))) : 1.0f;
}

float smoothStep(float a) noexcept {
    return a * a * (3.0f - 2.0f * a);
}

}  // namespace

// The open slot gathers a running maximum. When its time is up, the ring moves on, clears the
// oldest slot and takes `held` from the rest, so a peak drops out after a few slots without any
// sample history. A length of 0 closes a slot on each call.
void Octaver::RecentPeak::follow(float x, std::uint64_t length) noexcept {
    slots[index] = std::max(slots[index], x);
    if (++count >= length) {
        index = (index + 1) % slots.size();
        slots[index] = 0.0f;
        held = *std::max_element(slots.begin(), slots.end());
        count = 0;
    }
}

void Octaver::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    double const rate = sampleRate;
    toneGlide = roundedAtLeastOne(0.02 * rate);
    envelopeSlot = roundedAtLeastOne(0.00325 * rate);
    attack = smoothing(0.002, rate);
    release = smoothing(0.012, rate);
    glideFast = smoothing(0.008, rate);
    glideSlow = smoothing(0.03, rate);
    // The longest interval that counts as a cycle: at 48000 Hz, 48000 / 28 rounds to 1714 samples.
    maxPeriod = roundedAtLeastOne(rate / 28.0);
    piOverRate = rate > 0.0 ? static_cast<float>(std::numbers::pi / rate) : 0.0f;
    for (Channel& channel : channels) {
        channel.lowCut.setCoefficients(
            dsp::designSvf(dsp::SvfShape::highPass, rate, 35.0, butterworthQ, 0.0));
        channel.envelopeFilter.setCutoff(rate, 1500.0);
        channel.gateFilter.setCutoff(rate, 250.0 / (2.0 * std::numbers::pi));
        channel.dcBlocker.prepare(rate, 12.0);
        channel.upVoice.prepare(rate);
    }
    // Comes last because clearing a channel uses maxPeriod and piOverRate.
    reset();
}

void Octaver::clearChannel(Channel& channel) noexcept {
    channel.lowCut.reset();
    channel.tracker.reset();
    channel.trackerPole.reset();
    channel.trackHz = channel.trackTarget = 80.0f;
    channel.lastTracked = 0.0f;
    channel.highPeaks = channel.lowPeaks = channel.envelopePeaks = RecentPeak{};
    channel.armed = false;
    // One past the longest period means no recent crossing, so the first one is not taken for a
    // cycle.
    channel.sinceFire = maxPeriod + 1;
    channel.lastInterval = channel.priorInterval = channel.period = 0.0f;
    channel.alternations = channel.steadyCount = channel.missCount = 0;
    channel.longestInterval = channel.secondInterval = 0.0f;
    channel.loudCount = 0;
    channel.subFlip = channel.deepFlip = false;
    channel.envelopeFilter.reset();
    channel.envelope = 0.0f;
    channel.gateFilter.reset();
    channel.tone.reset();
    channel.dcBlocker.reset();
    retune(channel);
    channel.upVoice.reset();
}

void Octaver::reset() noexcept {
    // Taking the tone over here keeps process() from gliding to it from an older design.
    lastTone = params.tone.get();
    dsp::SvfCoefficients const tone =
        dsp::designSvf(dsp::SvfShape::lowPass, sampleRate, lastTone, butterworthQ, 0.0);
    for (Channel& channel : channels) {
        channel.tone.setCoefficients(tone);
        clearChannel(channel);
    }
}

void Octaver::retune(Channel& channel) noexcept {
    // tan(f) ≈ f (1 + f²/3): close enough below 600 Hz, and no tan per sample.
    float const f = piOverRate * channel.trackHz;
    float const g = f * (1.0f + f * f / 3.0f);
    channel.tracker.setCoefficients(dsp::SvfCoefficients{g, 1.0, 0.0, 0.0, 1.0});
    channel.trackerPole.coefficient = g / (1.0f + g);
    // A peak slot lasts 0.3 of a known period. Without one it is guessed from the cutoff, which
    // aims at 0.6 of the fundamental: 0.21 / 0.6 = 0.35 of a cycle.
    double const hold = channel.period > 0.0f ? 0.3 * channel.period : 0.21 * sampleRate / channel.trackHz;
    channel.holdOff = hold > 0.0 ? static_cast<std::uint64_t>(hold) : 0;
}

// Runs at an upward crossing. It first judges whether the interval since the last one is a
// believable period, then moves the tracker's goal; a period of 0 means not known.
void Octaver::fired(Channel& channel) noexcept {
    auto const n = static_cast<float>(channel.sinceFire);
    if (channel.sinceFire > maxPeriod) {
        channel.alternations = channel.steadyCount = 0;
        channel.period = 0.0f;
    } else {
        float const b = n, last = channel.lastInterval, prior = channel.priorInterval;
        // The test works in both directions: 100 after 111 is near, 100 after 113 is not.
        bool const near = b < 1.12f * last && last < 1.12f * b;
        bool const likePrior = b < 1.03f * prior && prior < 1.03f * b;
        bool const likeLast = b < 1.03f * last && last < 1.03f * b;
        if (!(likePrior && !likeLast)) {
            channel.alternations = 0;
            channel.steadyCount = near ? channel.steadyCount + 1 : 0;
            channel.period = near ? b : 0.0f;
        } else {
            // Crossings that alternate long and short (a strong second harmonic): after a
            // few, a full cycle holds two of them.
            std::int32_t const before = channel.alternations++;
            channel.steadyCount = near ? channel.steadyCount + 1 : 0;
            // For intervals 100, 140, 100, 140 neither is the pitch; from the fifth such match on,
            // the period is 100 + 140 = 240.
            channel.period = before >= 4 ? last + b : (near ? b : 0.0f);
        }
    }
    channel.priorInterval = channel.lastInterval;
    channel.lastInterval = n;
    channel.sinceFire = 0;
    channel.loudCount = 0;

    float const m = channel.trackTarget;
    float const need = std::max(0.0006f, 0.005f * channel.envelope);
    float const level = std::min(channel.highPeaks.value(), channel.lowPeaks.value());
    float const open = std::min(600.0f, m / 0.7f);
    // The share of the present level that must remain for the crossings to stay readable.
    float const t = std::min(1.0f, need / std::max(1e-9f, level));
    auto const goalFor = [&](float interval) {
        // A period of 480 samples at 48000 Hz is 100 Hz and gives a goal of 60 Hz. The cutoff sits
        // below the fundamental, so harmonics lose more than it does.
        return std::clamp(static_cast<float>(0.6 * sampleRate / interval), 25.0f, 600.0f);
    };
    if (channel.period > 0.0f) {
        channel.missCount = 0;
        channel.longestInterval = channel.secondInterval = 0.0f;
        float const u = goalFor(channel.period);
        // Two poles and one more lose up to the cube of a cutoff change, so the cube root limits
        // the drop: with t = 1/8, a goal of 200 Hz falls to 100 Hz at the lowest. A level that is
        // already too weak opens the filter instead.
        if (m > 1.25f * u)
            channel.trackTarget = need > level ? open : std::min(m, std::max(u, std::cbrt(t) * m));
        else if (1.5f * m < u && channel.steadyCount > 5)
            channel.trackTarget = u;
    } else {
        if (n <= static_cast<float>(maxPeriod)) {
            if (n > channel.longestInterval) {
                channel.secondInterval = channel.longestInterval;
                channel.longestInterval = n;
            } else if (n > channel.secondInterval) {
                channel.secondInterval = n;
            }
        }
        // The fourth crossing in a row without a period acts on the two longest intervals gathered
        // so far.
        if (channel.missCount++ >= 3) {
            // A longest interval over 1.6 times the second is taken for a missed crossing: of 500
            // and 200, 200 is used.
            float const v =
                channel.secondInterval > 0.0f && 1.6f * channel.secondInterval < channel.longestInterval
                    ? channel.secondInterval
                    : channel.longestInterval;
            if (need > level) {
                channel.trackTarget = open;
            } else if (v > 0.0f) {
                float const w = goalFor(v);
                // Without a sure period the goal drops by at most 30% a round.
                if (m > 1.25f * w)
                    channel.trackTarget = std::min(m, std::max(std::cbrt(t) * m, std::max(0.7f * m, w)));
                else if (w > 1.25f * m)
                    channel.trackTarget = w;
            }
            channel.missCount = 0;
            channel.longestInterval = channel.secondInterval = 0.0f;
        }
    }
    retune(channel);
}

float Octaver::lowVoices(Channel& channel, float x, float sub, float deep) noexcept {
    // 1. The envelope: a 1500 Hz low-pass's magnitude, peak-held and smoothed.
    float const e = std::abs(channel.envelopeFilter.process(x));
    channel.envelopePeaks.follow(e, envelopeSlot);
    float const peak = std::max(e, channel.envelopePeaks.held);
    channel.envelope += (peak - channel.envelope) * (peak > channel.envelope ? attack : release);
    if (channel.envelope < 1e-15f) channel.envelope = 0.0f;

    // 2. The tracker glides towards its goal, slowly upwards while a note is being followed.
    if (channel.trackHz != channel.trackTarget) {
        // A slow rise keeps harmonics out while crossings still arrive; once a loud note has gone
        // a longest period without one, the filter opens fast.
        float const c =
            channel.trackTarget > channel.trackHz && channel.loudCount < maxPeriod ? glideSlow : glideFast;
        channel.trackHz += (channel.trackTarget - channel.trackHz) * c;
        // Lands exactly on the goal, so that the test above can stop the retuning.
        if (std::abs(channel.trackTarget - channel.trackHz) < 0.0001f * channel.trackTarget)
            channel.trackHz = channel.trackTarget;
        retune(channel);
    }

    // 3.–4. The tracked fundamental and the trigger threshold from its recent peaks.
    float const t = channel.trackerPole.process(channel.tracker.process(channel.lowCut.process(x)));
    float const prev = channel.lastTracked;
    channel.lastTracked = t;
    // Taken from peaks before this sample. The weaker polarity counts, as a full crossing needs
    // both.
    float const level = std::min(channel.highPeaks.value(), channel.lowPeaks.value());
    float const threshold = 0.35f * std::max(quietLevel, level);
    if (channel.sinceFire <= maxPeriod) ++channel.sinceFire;

    // 5.–7. The flip-flops; a flip is placed within its sample by the crossing's fraction.
    float s1 = channel.subFlip ? 1.0f : -1.0f;
    float s2 = channel.deepFlip ? 1.0f : -1.0f;
    // Firing again needs a swing below −threshold first, so ripples around one crossing count
    // once.
    if (!channel.armed && t > threshold) {
        channel.armed = true;
        float const f = t > prev ? std::clamp((t - threshold) / (t - prev), 0.0f, 1.0f) : 1.0f;
        // The mean of the flipping square over this sample: with a quarter of it after the
        // crossing, 0.75 × −1 + 0.25 × 1 = −0.5.
        float const r = 2.0f * f - 1.0f;
        bool const subRises = !channel.subFlip;
        channel.subFlip = !channel.subFlip;
        s1 = subRises ? r : -r;
        // The first square flips at each crossing and so repeats every two; the second flips only
        // on its rises and repeats every four.
        if (subRises) {
            bool const deepRises = !channel.deepFlip;
            channel.deepFlip = !channel.deepFlip;
            s2 = deepRises ? r : -r;
        }
        fired(channel);
    } else if (channel.armed && t < -threshold) {
        channel.armed = false;
    }
    channel.highPeaks.follow(t, channel.holdOff);
    channel.lowPeaks.follow(-t, channel.holdOff);

    // 8. Loudness: a note that gives no crossing for a whole longest period opens the
    // tracker to catch it again; silence sends it back to rest.
    if (channel.envelope >= quietEnvelope) {
        if (channel.loudCount < maxPeriod && channel.envelope >= 0.003f) ++channel.loudCount;
        if (channel.loudCount >= maxPeriod) channel.trackTarget = 600.0f;
    } else {
        channel.loudCount = 0;
        channel.trackTarget = 80.0f;
    }

    // 9.–10. Gate on envelope and tracked level, then shape, darken and centre.
    float const a = std::clamp((channel.envelope - quietEnvelope) / quietEnvelope, 0.0f, 1.0f);
    float const b = std::clamp((level - quietLevel) / quietLevel, 0.0f, 1.0f);
    float const gate = channel.gateFilter.process(smoothStep(a) * smoothStep(b));
    float const voice = (sub * s1 + deep * s2) * channel.envelope * 0.8f * gate;
    return channel.dcBlocker.process(channel.tone.process(voice));
}

void Octaver::process(ProcessContext& context) noexcept {
    float const tone = params.tone.get();
    if (tone != lastTone) {
        lastTone = tone;
        dsp::SvfCoefficients const design =
            dsp::designSvf(dsp::SvfShape::lowPass, sampleRate, tone, butterworthQ, 0.0);
        // Spread over 20 ms, as a jump in the coefficients could click.
        for (Channel& channel : channels) channel.tone.glideCoefficients(design, toneGlide);
    }
    std::uint64_t const count =
        std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        float const dry = params.dry.ramp.next();
        float const sub = params.sub.ramp.next();
        float const deep = params.deep.ramp.next();
        float const up = params.up.ramp.next();
        for (std::uint64_t c = 0; c < count; ++c) {
            Channel& channel = channels[c];
            float const x = finiteOrZero(context.input.channel(c)[i]);
            float const low = lowVoices(channel, x, sub, deep);
            float out = x * dry + low;
            if (up > 0.0f)
                out += channel.upVoice.process(x, 2.0) * up;
            else
                channel.upVoice.advance(x, 2.0);  // keeps the history current for a later Up
            context.output.channel(c)[i] = out;
        }
    }
    silenceChannelsFrom(context.output, count);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Octaver)
