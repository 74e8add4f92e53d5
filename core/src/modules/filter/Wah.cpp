/*
 * Moves a resonant peak between a heel and a toe frequency, following a knob, a MIDI controller or
 * the input's envelope. Per frame, process applies the MIDI events that are due, smooths the
 * pedal, adds the envelope sweep as far as the mode fade allows, and retunes the filters if the
 * result changed. Each channel then passes through a low cut, the filter, a soft limiter, a DC
 * blocker and the level gain. prepare sets the time constants and calls reset, which starts the
 * pedal at the knob; the final position of a block is published for read.
 */
#include "kv/modules/filter/Wah.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"
#include "kv/modules/filter/ControllerPedal.h"
#include "kv/modules/filter/LevelFollower.h"

namespace kv::modules {

std::array<std::string_view, 3> const Wah::tags{"wah", "filter", "expression"};
std::array<std::string_view, 2> const Wah::modes{"Pedal", "Auto"};
std::array<std::string_view, 2> const Wah::voices{"Vintage", "Wide"};
std::array<std::string_view, 5> const Wah::controllers{"Off", "CC 11", "CC 4", "CC 1", "CC 7"};
std::array<ReadingSpec, 1> const Wah::readingSpecs{
    ReadingSpec{.id = "pedal", .name = "Pedal", .kind = ReadingKind::level, .unit = ParamUnit::percent}};

ModuleInfo const Wah::info{.id = "core.filter.wah",
                           .version = 1,
                           .name = "Wah",
                           .category = "filter",
                           .tags = tags,
                           .description = "A vocal peak swept by a pedal, or by the playing.",
                           .midiInput = true,
                           .face = "faces/wah.gear.json",
                           .readingSpecs = readingSpecs,
                           .listed = false};

namespace {

/// The Q at which the low-pass share (0.22 × Q) reaches 0.9 of the 3.43 peak: above it
/// the band gain would have to turn imaginary.
constexpr double highestQ = 14.031818181818183;
// The gain tune aims for at the centre of the peak, whatever the Q.
constexpr double peakGain = 3.43;

std::uint64_t rampSamples(double seconds, double sampleRate) noexcept {
    double const n = std::round(seconds * sampleRate);
    return n > 0.0 ? static_cast<std::uint64_t>(n) : 0;
}

/// Rounds off peaks towards +limit (positive) or −limit (negative) half-waves.
float softLimit(float y) noexcept {
    // Unequal limits shape the two half-waves differently, which can shift the mean of the signal;
    // the DC blocker after this stage removes that shift. Small values pass nearly unchanged,
    // while y = 1.3 comes out as 1.3 / 2^0.25 = 1.09.
    float const s = y >= 0.0f ? 1.3f : 1.1f;
    float const r = y / s;
    return y / std::pow(1.0f + r * r * r * r, 0.25f);
}

}  // namespace

void Wah::Glide::prepare(double seconds, double sampleRate) noexcept {
    double const samples = seconds * sampleRate;
    // 6 ms at 48000 Hz is 288 samples and gives about 0.0035. A length of 0 gives 1, with which
    // next reaches its target in a single call.
    coefficient = samples > 0.0 ? static_cast<float>(1.0 - std::exp(-1.0 / samples)) : 1.0f;
}

float Wah::Glide::next(float target) noexcept {
    if (first == target && second == target) return target;
    // Two smoothing stages in series: the second follows the first, so a jump of the target begins
    // as a gentle curve and not as a corner.
    first += (target - first) * coefficient;
    second += (first - second) * coefficient;
    // Landing exactly on the target ends the endless approach; from then on the value stays equal
    // and process can skip retuning.
    if (std::abs(first - target) <= 0.00001f && std::abs(second - target) <= 0.00001f) {
        first = second = target;
        return target;
    }
    return second;
}

void Wah::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    attackCoefficient = filter::followerCoefficient(0.003, sampleRate);
    releaseCoefficient = filter::followerCoefficient(0.15, sampleRate);
    pedalGlide.prepare(0.006, sampleRate);
    envelopeGlide.prepare(0.0015, sampleRate);
    resonanceRamp.setLength(rampSamples(0.08, sampleRate));
    voiceRamp.setLength(rampSamples(0.04, sampleRate));
    modeRamp.setLength(rampSamples(0.04, sampleRate));
    for (dsp::OnePole& lowCut : lowCuts) lowCut.setCutoff(sampleRate, 70.0);
    for (dsp::DcBlocker& blocker : dcBlockers) blocker.prepare(sampleRate, 10.0);
    reset();
}

void Wah::reset() noexcept {
    float const position = params.position.get();
    lastPosition = position;
    midiHasPedal = false;
    pedalGlide.first = pedalGlide.second = position;
    envelope = envelopeGlide.first = envelopeGlide.second = 0.0f;
    autoActive = false;
    resonanceRamp.jumpTo(params.resonance.get());
    voiceRamp.jumpTo(std::round(params.voice.get()) >= 1.0f ? 1.0f : 0.0f);
    modeRamp.jumpTo(std::round(params.mode.get()) >= 1.0f ? 1.0f : 0.0f);
    for (dsp::OnePole& lowCut : lowCuts) lowCut.reset();
    for (dsp::Svf& filter : filters) filter.reset();
    for (dsp::DcBlocker& blocker : dcBlockers) blocker.reset();
    // Lies outside the 0 to 1 range of swept, so the next frame must retune, which also picks up a
    // changed sample rate.
    tunedPosition = -1.0f;
    reading.store(position, std::memory_order_relaxed);
}

void Wah::read(std::span<float> out) const {
    if (!out.empty()) out[0] = reading.load(std::memory_order_relaxed);
}

dsp::SvfCoefficients Wah::tune(double position, double resonance, double voice) const noexcept {
    // Heel and toe in octaves above 1 Hz: 420 and 1800 Hz Vintage, 320 and 2600 Hz Wide.
    double const heel = 8.714245517666123 - 0.3923174227787616 * voice;
    double const toe = 10.813781191217037 + 0.5305147166987787 * voice;
    // Position moves the centre evenly in octaves: halfway in Vintage is √(420 × 1800), about 869
    // Hz. The cap at 0.4 × rate keeps the tangent below away from its pole at half the rate.
    double const centreHz = std::min(0.4 * sampleRate, std::exp2(heel + (toe - heel) * position));
    double const heelQ = 7.0 - 1.2 * voice, toeQ = 4.0 - 0.6 * voice;
    // Resonance scales Q by 0.57 at 0, by 1 at 0.5 and by 1.75 at 1. The largest product within
    // that range is 1.75 × 7 = 12.25, at the Vintage heel.
    double const q =
        std::min(std::pow(1.75, 2.0 * resonance - 1.0) * (heelQ + (toeQ - heelQ) * position), highestQ);
    double const g = std::tan(std::numbers::pi * centreHz / sampleRate);
    // At the centre the band and low outputs both have magnitude Q and are 90° apart, so their
    // shares add as squares. For q = 7 the low share is 1.54 and the band share √(3.43² - 1.54²) =
    // 3.06, which divided by q gives a band gain of 0.44.
    double const lowShare = 0.22 * q;
    return {g, 1.0 / q, 0.0, std::sqrt(peakGain * peakGain - lowShare * lowShare) / q, 0.22};
}

void Wah::process(ProcessContext& context) noexcept {
    float const position = params.position.get();
    bool const autoMode = std::round(params.mode.get()) >= 1.0f;
    float const sensitivity = params.sensitivity.get();
    // Clamped to the five choices because it indexes the controller table on the next line.
    auto const choice = static_cast<std::size_t>(std::clamp(std::round(params.controller.get()), 0.0f, 4.0f));
    std::int32_t const controller = filter::ControllerPedal::numbers[choice];
    // Moving the Pedal knob takes the pedal back from MIDI.
    if (position != lastPosition) {
        lastPosition = position;
        midiHasPedal = false;
    }
    releaseCoefficient = filter::followerCoefficient(params.decay.get() * 0.001, sampleRate);
    attackCoefficient = filter::followerCoefficient(0.003, sampleRate);
    resonanceRamp.retarget(params.resonance.get());
    voiceRamp.retarget(std::round(params.voice.get()) >= 1.0f ? 1.0f : 0.0f);
    modeRamp.retarget(autoMode ? 1.0f : 0.0f);
    std::uint64_t const channels =
        std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});

    std::size_t nextEvent = 0;
    float finalPosition = reading.load(std::memory_order_relaxed);
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        // Events must be sorted by frameOffset: the loop stops at the first one that lies ahead.
        // nextEvent carries over between frames, so each event is handled once, before the frame
        // it belongs to is computed.
        for (; nextEvent < context.events.size() && context.events[nextEvent].frameOffset <= i; ++nextEvent) {
            MidiEvent const& event = context.events[nextEvent];
            // 0xB0 is a MIDI control change; a negative controller number matches no event. The
            // value 127 becomes 1.0 and 64 becomes 0.504.
            if (controller >= 0 && event.size == 3 && event.type() == 0xB0 && event.data1 == controller) {
                midiPedal = static_cast<float>(event.data2 & 0x7F) / 127.0f;
                midiHasPedal = true;
            }
        }
        // In Auto the knob alone sets the base. Controller values are still recorded above, so
        // going back to Pedal resumes at the last one received.
        float const base = pedalGlide.next(autoMode ? position : (midiHasPedal ? midiPedal : lastPosition));
        float t = modeRamp.next();
        // Also true while the mode fades back to Pedal, so the follower keeps running until the
        // sweep has died away.
        if (t > 0.0f) {
            float u = 0.0f;
            for (std::uint64_t c = 0; c < channels; ++c)
                u = std::max(u, std::abs(finiteOrZero(context.input.channel(c)[i])));
            envelope = filter::follow(envelope, u, attackCoefficient, releaseCoefficient);
            float const a = envelopeGlide.next(filter::sweepFromLevel(envelope, sensitivity));
            autoActive = true;
            t *= a;
        } else if (autoActive) {
            // The next switch to Auto starts from a clean envelope.
            envelope = envelopeGlide.first = envelopeGlide.second = 0.0f;
            autoActive = false;
        }
        float const resonance = resonanceRamp.next();
        float const voice = voiceRamp.next();
        // The envelope opens the pedal from its base towards the toe: a base of 0.2 with t = 0.5
        // gives 0.6, and t = 0 leaves the base alone.
        float const swept = std::clamp(base + t * (1.0f - base), 0.0f, 1.0f);
        finalPosition = swept;
        // tune needs several powers, a tangent and a root, so it runs only when one of its three
        // inputs has changed.
        if (swept != tunedPosition || resonance != tunedResonance || voice != tunedVoice) {
            dsp::SvfCoefficients const coefficients = tune(swept, resonance, voice);
            for (dsp::Svf& filter : filters) filter.setCoefficients(coefficients);
            tunedPosition = swept;
            tunedResonance = resonance;
            tunedVoice = voice;
        }
        float const levelDb = params.level.ramp.next();
        if (levelDb != lastLevelDb) {
            lastLevelDb = levelDb;
            levelGain = dsp::dbToGain(levelDb, -100.0f);
        }
        for (std::uint64_t c = 0; c < channels; ++c) {
            float const x = finiteOrZero(context.input.channel(c)[i]);
            // Subtracting the smoothed signal leaves what lies above the 70 Hz cutoff, so deep
            // bass does not drive the limiter.
            float const high = x - lowCuts[c].process(x);
            float const y = softLimit(filters[c].process(high));
            // Level is applied last, so it changes the loudness but not how hard the limiter
            // works.
            context.output.channel(c)[i] = static_cast<float>(dcBlockers[c].process(y)) * levelGain;
        }
    }
    reading.store(finalPosition, std::memory_order_relaxed);
    silenceChannelsFrom(context.output, channels);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Wah)
