/*
 * Turns MIDI events into the sound of a six-string plucked instrument. A string records which note
 * is fretted and held, a voice does the sounding, and they are tied both ways: the string stores a
 * voice index, the voice its owner. A choked voice loses its owner, so the string can move on to
 * another voice. Tones are derived from the parameters and the string's hold state. Between
 * events, process sums the voices and runs them through pickup filter, body filters, DC blocker
 * and smoothed gain. prepare must come first, because the filters are designed from the sample
 * rate.
 */
#include "kv/modules/instrument/StringModel.h"

#include <algorithm>
#include <cmath>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/instrument/InstrumentBlock.h"

namespace kv::modules {
namespace {

constexpr double hammerGlideSeconds = 0.004;
constexpr std::int32_t reach = 24;  // frets a string reaches above its open note

// Equal temperament around note 69 at 440 Hz: each 12 notes double the frequency, so note 81 gives
// 880 Hz and note 57 gives 220 Hz.
double frequencyOf(std::int32_t note) noexcept {
    return 440.0 * std::exp2((note - 69) / 12.0);
}

// Rounds a parameter to an index from 0 to last, so the result can index a table of last + 1
// entries. With last = 2, 1.6 gives 2 and 7 also gives 2. The negated comparison sends NaN to 0
// along with zero and negative values.
long choiceOf(Param const& param, long last) noexcept {
    float const value = param.get();
    if (!(value > 0.0f)) return 0;
    return std::min(std::lround(value), last);
}

}  // namespace

ModuleInfo const StringModel::info{
    .id = "core.instrument.strings",
    .name = "String Model",
    .category = "instrument",
    .tags = tags,
    .description =
        "Plays a modelled guitar from MIDI, no samples needed: six plucked strings heard through a "
        "pickup, with pick position, palm mute, bends, hammer-ons and slides.",
    .inputChannels = 0,
    .outputChannels = 1,
    .midiInput = true,
    .face = "faces/string-model.gear.json",
};

// The sample rate is stored before reset runs, because reset redesigns the output filters from it.
void StringModel::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    for (Voice& voice : voiceStates) voice.string.prepare(sampleRate);
    dcBlocker.prepare(sampleRate, 15.0);
    reset();
}

void StringModel::reset() noexcept {
    for (Voice& voice : voiceStates) {
        voice.string.reset();
        voice.owner = -1;
    }
    stringStates.fill(String{});
    started = 0;
    lastString = -1;
    pedal.reset();
    bend = 0.0f;
    plucks = 0;
    // 99 matches no pickup or body choice, so the updateOutputStage call below must design both
    // stages again, even if the choices are unchanged but the sample rate is new.
    designedPickup = designedBody = 99;
    updateOutputStage();
    pickupFilter.reset();
    bodyLow.reset();
    bodyHigh.reset();
    dcBlocker.reset();
    // Starts the smoothed gain at its target, so the first block does not glide in from an earlier
    // level.
    outputGain = 0.4f * dsp::dbToGain(params.level.get());
}

// Choked voices count too for as long as their string model is active, although they no longer
// belong to a string.
std::size_t StringModel::soundingVoices() const noexcept {
    return static_cast<std::size_t>(std::count_if(voiceStates.begin(), voiceStates.end(),
                                                  [](Voice const& v) { return v.string.active; }));
}

// The tuning index is clamped by choiceOf, but string is not checked here and must be 0 to 5.
std::int32_t StringModel::openNote(std::int32_t string) const noexcept {
    return openStrings[static_cast<std::size_t>(choiceOf(params.tuning, 5))]
                      [static_cast<std::size_t>(string)];
}

// Both ends are included: a string open at note 40 reaches notes 40 to 64.
bool StringModel::reaches(std::int32_t string, std::int32_t note) const noexcept {
    std::int32_t const open = openNote(string);
    return open <= note && note <= open + reach;
}

// A string's voice index can be stale, since the voice may have been choked or given to another
// string. The owner check catches both, so a choked voice that is still active does not count as
// ringing.
bool StringModel::ringing(std::int32_t string) const noexcept {
    std::int32_t const voice = stringStates[static_cast<std::size_t>(string)].voice;
    return voice >= 0 && voiceStates[static_cast<std::size_t>(voice)].string.active &&
           voiceStates[static_cast<std::size_t>(voice)].owner == string;
}

// Returns the lowest-numbered string that still carries the note by being held, sustained or
// ringing, or -1. The note alone is not enough, because a string keeps its last note after the
// sound has died.
std::int32_t StringModel::stringOf(std::int32_t note) const noexcept {
    for (std::int32_t s = 0; s < 6; ++s) {
        String const& string = stringStates[static_cast<std::size_t>(s)];
        if (string.note == note && (string.held || string.sustained || ringing(s))) return s;
    }
    return -1;
}

// The range is rounded to whole semitones first. With a range of 2 and bend at 0.5 the ratio is
// 2^(1/12), about 1.059, one semitone up.
double StringModel::bendRatio() const noexcept {
    return std::exp2(std::round(params.bendRange.get()) * bend / 12.0);
}

// Derives the tone from the current parameters and the string's note and hold flags, so callers
// must update those before calling.
dsp::StringTone StringModel::toneFor(std::int32_t s) const noexcept {
    String const& string = stringStates[static_cast<std::size_t>(s)];
    double const f = frequencyOf(string.note);
    double const m = std::clamp(static_cast<double>(params.mute.get()), 0.0, 1.0);
    double const b = params.brightness.get();
    // Higher notes decay faster: at 329.6 Hz, four times 82.4, the root gives half the sustain
    // time. The floor of 0.05 also keeps the division on the next line away from zero.
    double const base = std::max(std::sqrt(82.4 / f) * params.sustain.get(), 0.05);
    // Mute moves the decay geometrically from base at m = 0 to at most 0.15 at m = 1. With base
    // 2.4 and m = 0.5 the factor is the root of 0.0625, or 0.25, giving 0.6.
    double decay = base * std::pow(std::min(0.15, base) / base, m);
    // Brightness from 0 to 1 raises the value from 0.03 to 0.6 on an exponential curve, and
    // negative settings stay at 0.03. Full mute leaves a fifth of it.
    double brightness = (b < 0.0 ? 0.03 : 0.03 * std::pow(20.0, std::min(b, 1.0))) * (1.0 - 0.8 * m);
    // A string neither held nor sustained is damped: its decay is capped by the release time,
    // converted from milliseconds, and its brightness is halved. The cap can shorten a decay but
    // not lengthen it.
    if (!string.held && !string.sustained) {
        decay = std::min(decay, params.release.get() / 1000.0);
        brightness *= 0.5;
    }
    dsp::StringTone tone;
    tone.decay = decay;
    tone.damping = brightness;
    tone.stiffness = params.stiffness.get();
    double const pickup = params.pickup.get();
    switch (choiceOf(params.pickupType, 2)) {
        case 0:
            tone.pickup = pickup, tone.pickup2 = 0.0;
            break;
        case 1:
            tone.pickup = pickup, tone.pickup2 = pickup + 0.028;
            break;
        default:
            // This choice ignores the pickup position parameter and uses a fixed 0.01.
            tone.pickup = 0.01, tone.pickup2 = 0.0;
            break;
    }
    return tone;
}

// Applies the tone for the string's new hold state to its voice without stopping it. Change the
// hold flags first, as toneFor reads them. A string that is not ringing is left alone, so a stale
// index cannot alter another string's voice.
void StringModel::release(std::int32_t s) noexcept {
    if (!ringing(s)) return;
    std::int32_t const voice = stringStates[static_cast<std::size_t>(s)].voice;
    voiceStates[static_cast<std::size_t>(voice)].string.tone = toneFor(s);
}

void StringModel::chokeVoice(std::int32_t voice) noexcept {
    Voice& v = voiceStates[static_cast<std::size_t>(voice)];
    v.string.choke(static_cast<std::uint64_t>(chokeSeconds * sampleRate));
    // Without an owner the voice no longer gets tone updates from process, and freeVoice may take
    // it before it has finished.
    v.owner = -1;
}

// Picks a string in order of preference: one that already carries the note, then an unheld,
// unsustained one that reaches it, trying string 5 first, then the reaching string with the oldest
// stamp. A note beyond the reach of each string still gets one, so the result is always 0 to 5.
std::int32_t StringModel::chooseString(std::int32_t note) const noexcept {
    for (std::int32_t s = 0; s < 6; ++s) {
        String const& string = stringStates[static_cast<std::size_t>(s)];
        if (string.note == note && (string.held || string.sustained || ringing(s))) return s;
    }
    for (std::int32_t s = 5; s >= 0; --s) {
        String const& string = stringStates[static_cast<std::size_t>(s)];
        if (!string.held && !string.sustained && reaches(s, note)) return s;
    }
    std::int32_t oldest = -1;
    for (std::int32_t s = 0; s < 6; ++s)
        if (reaches(s, note) && (oldest < 0 || stringStates[static_cast<std::size_t>(s)].stamp <
                                                   stringStates[static_cast<std::size_t>(oldest)].stamp))
            oldest = s;
    if (oldest >= 0) return oldest;
    return note >= openNote(0) ? 5 : 0;
}

// Takes an inactive voice if there is one, else the ownerless voice with the lowest choke level,
// whose remaining sound matters least. The stolen voice is reset but keeps its old owner value, so
// the caller must set a new one.
std::int32_t StringModel::freeVoice() noexcept {
    for (std::int32_t v = 0; v < static_cast<std::int32_t>(voiceCount); ++v)
        if (!voiceStates[static_cast<std::size_t>(v)].string.active) return v;
    std::int32_t chosen = 0;
    float lowest = 2.0f;
    for (std::int32_t v = 0; v < static_cast<std::int32_t>(voiceCount); ++v) {
        Voice const& voice = voiceStates[static_cast<std::size_t>(v)];
        if (voice.owner < 0 && voice.string.chokeLevel < lowest) {
            lowest = voice.string.chokeLevel;
            chosen = v;
        }
    }
    voiceStates[static_cast<std::size_t>(chosen)].string.reset();
    return chosen;
}

void StringModel::start(std::int32_t note, std::int32_t velocity) noexcept {
    float const v = static_cast<float>(velocity) / 127.0f;
    dsp::Pluck pluck;
    pluck.position = params.pickPosition.get();
    // Velocity shifts the pick brightness around 0.75: full velocity adds 0.125, and the clamp
    // keeps the sum within 0 to 1.
    pluck.brightness = std::clamp(params.pick.get() + (v - 0.75f) * 0.5f, 0.0f, 1.0f);
    // Velocity 64 gives about 0.36 and 127 gives 1, so soft notes fall off faster than in
    // proportion.
    pluck.level = std::pow(v, 1.5f);
    pluck.softness = params.mute.get();
    ++plucks;
    // The running count gives repeated plucks of one note different seeds, and since reset clears
    // it, the same notes after a reset get the same seeds again.
    pluck.seed = plucks * 131u + static_cast<std::uint32_t>(note);

    long const legato = choiceOf(params.legato, 2);
    if (legato != 0 && lastString >= 0) {
        String& string = stringStates[static_cast<std::size_t>(lastString)];
        std::int32_t const distance = std::abs(note - string.note);
        // Legato needs the last string to be held by its key, still ringing, and able to reach a
        // different note within an octave. Otherwise the note is plucked afresh below.
        if (string.held && ringing(lastString) && distance >= 1 && distance <= 12 &&
            reaches(lastString, note)) {
            dsp::PluckedString& voice = voiceStates[static_cast<std::size_t>(string.voice)].string;
            // Choice 1 glides in 4 ms and adds a strike at 30 percent level; choice 2 glides over
            // the slide time with no new strike.
            if (legato == 1) {
                voice.glideTo(frequencyOf(note), hammerGlideSeconds);
                dsp::Pluck soft = pluck;
                soft.level = pluck.level * 0.3f;
                voice.strike(soft);
            } else {
                voice.glideTo(frequencyOf(note), params.slideTime.get() / 1000.0);
            }
            // The string now carries the new note, so a later stop for the old note no longer
            // matches it. The note must be set before toneFor, which derives the decay from it.
            string.note = note;
            string.stamp = ++started;
            voice.tone = toneFor(lastString);
            return;
        }
    }

    std::int32_t const s = chooseString(note);
    // Choking comes before freeVoice, so the string's old voice is already ownerless and can
    // itself be chosen if no voice is inactive.
    if (ringing(s)) chokeVoice(stringStates[static_cast<std::size_t>(s)].voice);
    std::int32_t const v2 = freeVoice();
    Voice& voice = voiceStates[static_cast<std::size_t>(v2)];
    voice.owner = s;
    String& string = stringStates[static_cast<std::size_t>(s)];
    string.note = note;
    string.voice = v2;
    // The press must precede toneFor below, which would otherwise judge the tone by the string's
    // previous hold state.
    SustainPedal::press(string);
    string.stamp = ++started;
    // bendTo acts when the bend changes, so a new voice has to pick up the bend already in force
    // here.
    voice.string.pitchRatio = bendRatio();
    voice.string.pluck(frequencyOf(note), pluck, toneFor(s));
    lastString = s;
}

void StringModel::stop(std::int32_t note) noexcept {
    for (std::int32_t s = 0; s < 6; ++s) {
        String& string = stringStates[static_cast<std::size_t>(s)];
        if (string.note != note || !string.held) continue;
        // Released or sustained, the string's tone follows its new state.
        (void)pedal.lift(string);
        release(s);
    }
}

// Chokes the note whether held, sustained or merely ringing. The voice is choked before the string
// is cleared, since clearing drops the voice index.
void StringModel::chokeNote(std::int32_t note) noexcept {
    for (std::int32_t s = 0; s < 6; ++s) {
        String& string = stringStates[static_cast<std::size_t>(s)];
        if (string.note != note) continue;
        if (ringing(s)) chokeVoice(string.voice);
        string = String{};
        // Forgetting the string keeps the next note from being taken as legato from a choked one.
        if (lastString == s) lastString = -1;
    }
}

void StringModel::pedalUp() noexcept {
    for (std::int32_t s = 0; s < 6; ++s)
        if (SustainPedal::letGo(stringStates[static_cast<std::size_t>(s)])) release(s);
}

// Ends the holds but does not choke, so ringing strings die away with their release tone.
void StringModel::endNotes() noexcept {
    for (std::int32_t s = 0; s < 6; ++s) {
        SustainPedal::end(stringStates[static_cast<std::size_t>(s)]);
        release(s);
    }
}

// Chokes ownerless voices as well, by walking the voices rather than the strings. The pedal and
// bend states are kept.
void StringModel::silence() noexcept {
    for (std::int32_t v = 0; v < static_cast<std::int32_t>(voiceCount); ++v) chokeVoice(v);
    for (String& string : stringStates) string = String{};
    lastString = -1;
}

void StringModel::bendTo(float position) noexcept {
    bend = position;
    for (Voice& voice : voiceStates) voice.string.pitchRatio = bendRatio();
}

// Designs a filter only when its choice differs from the one last designed, so process can call
// this for each block cheaply.
void StringModel::updateOutputStage() noexcept {
    long const pickup = choiceOf(params.pickupType, 2);
    long const body = choiceOf(params.body, 1);
    if (pickup != designedPickup) {
        designedPickup = pickup;
        static constexpr double hz[] = {5500.0, 3400.0, 9000.0};
        static constexpr double q[] = {1.6, 1.3, 0.6};
        pickupFilter.setCoefficients(
            dsp::designBiquad(dsp::BiquadShape::lowPass, sampleRate, hz[pickup], q[pickup], 0.0));
    }
    if (body != designedBody) {
        designedBody = body;
        // With the other body choice both peaks get 0 dB, which leaves the signal flat, so the
        // render loop needs no branch.
        bool const hollow = body == 1;
        bodyLow.setCoefficients(
            dsp::designBiquad(dsp::BiquadShape::peak, sampleRate, 105.0, 2.5, hollow ? 6.0 : 0.0));
        bodyHigh.setCoefficients(
            dsp::designBiquad(dsp::BiquadShape::peak, sampleRate, 230.0, 2.0, hollow ? 3.5 : 0.0));
    }
}

void StringModel::process(ProcessContext& context) noexcept {
    AudioBlock const output = context.output;
    std::span<MidiEvent const> const events = context.events;
    updateOutputStage();
    // Lets parameter changes reach notes already sounding, once a block. Ownerless voices keep the
    // tone they were choked with.
    for (Voice& voice : voiceStates)
        if (voice.string.active && voice.owner >= 0) voice.string.tone = toneFor(voice.owner);
    // Events are handled even with nothing to render, so a note-off in an empty block is not lost.
    if (output.channelCount == 0 || output.frameCount == 0) {
        for (MidiEvent const& event : events) handle(event);
        return;
    }
    float const target = 0.4f * dsp::dbToGain(params.level.get());
    float* out = output.channel(0);

    renderBetweenEvents(
        events, output.frameCount, [this](MidiEvent const& event) { handle(event); },
        [&](std::uint64_t from, std::uint64_t to) {
            std::fill(out + from, out + to, 0.0f);
            for (Voice& voice : voiceStates) {
                if (!voice.string.active) continue;
                for (std::uint64_t i = from; i < to; ++i) out[i] += voice.string.process();
            }
            for (std::uint64_t i = from; i < to; ++i) {
                float y = pickupFilter.processSample(out[i]);
                y = bodyHigh.processSample(bodyLow.processSample(y));
                y = dcBlocker.process(y);
                // Moves 0.2 percent of the remaining way per sample, a time constant of about 500
                // samples or 10 ms at 48 kHz, so level changes do not step.
                outputGain += (target - outputGain) * 0.002f;
                out[i] = y * outputGain;
            }
        });
    for (std::uint64_t c = 1; c < output.channelCount; ++c)
        std::copy_n(out, output.frameCount, output.channel(c));
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::StringModel)
