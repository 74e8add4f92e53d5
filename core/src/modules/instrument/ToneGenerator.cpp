/*
 * Plays one simple waveform per MIDI note from a fixed set of voices. Each voice goes from idle
 * through attack to sustain, then through release or the quicker fading stage back to idle. The
 * note methods change only stage, hold and gain data, while process moves the level and phase
 * sample by sample between events. The bend is shared by the voices and read at the start of each
 * stretch between events, so it takes effect at its event's frame.
 */
#include "kv/modules/instrument/ToneGenerator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/instrument/InstrumentBlock.h"

namespace kv::modules {
namespace {

// Release is exponential and would not reach zero by itself in good time, so a voice below this
// level, 80 dB under full, is freed.
constexpr float endLevel = 1e-4f;

// Expects a phase from 0 up to but not including 1 and returns a value within -1 to 1. An unknown
// shape falls back to the sine.
float waveAt(long shape, double phase) noexcept {
    auto const w = static_cast<float>(phase);
    switch (shape) {
        case 1:
            // The triangle starts at 0 and rises like the sine: it is 1 at a quarter, 0 at a half
            // and -1 at three quarters, where the pieces meet.
            if (w < 0.25f) return 4.0f * w;
            if (w < 0.75f) return 2.0f - 4.0f * w;
            return 4.0f * w - 4.0f;
        case 2: {
            // Dividing by tanh(3), about 0.995, brings the peaks of the saturated sine back to 1.
            static float const norm = 1.0f / std::tanh(3.0f);
            return std::tanh(3.0f * std::sin(2.0f * std::numbers::pi_v<float> * w)) * norm;
        }
        default:
            return std::sin(2.0f * std::numbers::pi_v<float> * w);
    }
}

}  // namespace

ModuleInfo const ToneGenerator::info{
    .id = "core.instrument.tone",
    .name = "Tone Generator",
    .category = "instrument",
    .tags = tags,
    .description =
        "Plays a plain tone for each MIDI note: for checking that MIDI reaches the rig, and for "
        "hearing a rig without a guitar.",
    .inputChannels = 0,
    .outputChannels = 1,
    .midiInput = true,
    .face = "faces/tone-generator.gear.json",
};

void ToneGenerator::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    reset();
}

// The stamp counter is not restarted, as only the order of stamps matters.
void ToneGenerator::reset() noexcept {
    voiceStates.fill(Voice{});
    pedal.reset();
    bend = 0.0f;
}

std::size_t ToneGenerator::soundingVoices() const noexcept {
    return static_cast<std::size_t>(std::count_if(voiceStates.begin(), voiceStates.end(),
                                                  [](Voice const& v) { return v.stage != Stage::idle; }));
}

// Reuses the voice already sounding this note, so repeats do not pile up, then looks for an idle
// one, and steals one if there is none. A voice is therefore always found.
void ToneGenerator::start(std::int32_t note, std::int32_t velocity) noexcept {
    Voice* chosen = nullptr;
    for (Voice& voice : voiceStates)
        if (voice.stage != Stage::idle && voice.note == note) {
            chosen = &voice;
            break;
        }
    if (chosen == nullptr)
        for (Voice& voice : voiceStates)
            if (voice.stage == Stage::idle) {
                chosen = &voice;
                break;
            }
    if (chosen == nullptr) {
        // Steal the quietest releasing voice, else the oldest; the lower voice on a tie.
        for (Voice& voice : voiceStates)
            if (voice.stage == Stage::release && (chosen == nullptr || voice.level < chosen->level))
                chosen = &voice;
        if (chosen == nullptr)
            for (Voice& voice : voiceStates)
                if (chosen == nullptr || voice.stamp < chosen->stamp) chosen = &voice;
    }
    // Only an idle voice starts from zero. A retriggered or stolen one keeps its level and phase,
    // so the attack climbs on from where it was.
    if (chosen->stage == Stage::idle) {
        chosen->level = 0.0f;
        chosen->phase = 0.0;
    }
    chosen->stage = Stage::attack;
    chosen->note = note;
    float const v = static_cast<float>(velocity) / 127.0f;
    // Squared velocity: 64 gives about 0.25, and 127 gives 1.
    chosen->gain = v * v;
    SustainPedal::press(chosen->hold);
    chosen->stamp = ++started;
}

void ToneGenerator::stop(std::int32_t note) noexcept {
    for (Voice& voice : voiceStates) {
        // The stage check keeps a second note-off from acting on a voice that is already ending,
        // and skips idle voices whose stored note happens to match.
        if (voice.note != note || (voice.stage != Stage::attack && voice.stage != Stage::sustain)) continue;
        // The voice keeps its stage unless lift reports that it should end now, as when the pedal
        // does not hold it.
        if (pedal.lift(voice.hold)) voice.stage = Stage::release;
    }
}

// Sets a linear fade whose step is scaled to the current level, so loud and quiet voices end in
// the same time: level 0.5 over 240 frames drops about 0.0021 a frame. At least one frame is used,
// which avoids a division by zero.
void ToneGenerator::chokeNote(std::int32_t note) noexcept {
    float const frames = static_cast<float>(std::max(1.0, chokeSeconds * sampleRate));
    for (Voice& voice : voiceStates) {
        if (voice.note != note || voice.stage == Stage::idle || voice.stage == Stage::fading) continue;
        SustainPedal::end(voice.hold);
        voice.stage = Stage::fading;
        voice.fadeStep = std::max(voice.level, endLevel) / frames;
    }
}

void ToneGenerator::pedalUp() noexcept {
    for (Voice& voice : voiceStates)
        if (SustainPedal::letGo(voice.hold)) voice.stage = Stage::release;
}

// Idle voices must not be woken into release, and fading ones must not be turned back into a
// longer tail.
void ToneGenerator::endNotes() noexcept {
    for (Voice& voice : voiceStates)
        if (voice.stage != Stage::idle && voice.stage != Stage::fading) {
            SustainPedal::end(voice.hold);
            voice.stage = Stage::release;
        }
}

// Cuts the voices at once with no fade, and leaves the pedal and bend as they are.
void ToneGenerator::silence() noexcept {
    voiceStates.fill(Voice{});
}

void ToneGenerator::bendTo(float position) noexcept {
    bend = position;
}

void ToneGenerator::process(ProcessContext& context) noexcept {
    AudioBlock const output = context.output;
    // Events still have to change the voice states when there is nothing to render.
    if (output.channelCount == 0 || output.frameCount == 0) {
        for (MidiEvent const& event : context.events) handle(event);
        return;
    }
    long const shape = std::lround(params.wave.get());
    // The step is one over the attack length in samples: 10 ms at 48 kHz is 480 samples, so 1/480.
    // The length is held to at least one sample, so the step cannot exceed 1.
    float const attackStep =
        static_cast<float>(1.0 / std::max(0.001 * params.attack.get() * sampleRate, 1.0));
    // The release time is the time to fall by a factor of 1000, or 60 dB. From full level down to
    // endLevel takes a third longer, so 100 ms lasts about 133 ms.
    auto const releaseFactor = static_cast<float>(
        std::exp(-std::log(1000.0) / std::max(0.001 * params.release.get() * sampleRate, 1.0)));
    double const bendRange = std::round(params.bendRange.get());
    float* out = output.channel(0);

    renderBetweenEvents(
        context.events, output.frameCount, [this](MidiEvent const& event) { handle(event); },
        [&](std::uint64_t from, std::uint64_t to) {
            std::fill(out + from, out + to, 0.0f);
            for (Voice& voice : voiceStates) {
                if (voice.stage == Stage::idle) continue;
                // Cycles per sample, worked out once per stretch because note and bend change only
                // through events. Note 69 without bend at 48 kHz gives 440 / 48000, about 0.0092.
                double const increment =
                    440.0 * std::exp2((bend * bendRange + voice.note - 69.0) / 12.0) / sampleRate;
                for (std::uint64_t i = from; i < to; ++i) {
                    if (voice.stage == Stage::attack) {
                        voice.level += attackStep;
                        // Half a step of slack: float sums of 1/n fall a hair short of 1 after n steps.
                        if (voice.level >= 1.0f - 0.5f * attackStep) {
                            voice.level = 1.0f;
                            voice.stage = Stage::sustain;
                        }
                    } else if (voice.stage == Stage::release) {
                        voice.level *= releaseFactor;
                    } else if (voice.stage == Stage::fading) {
                        voice.level = std::max(0.0f, voice.level - voice.fadeStep);
                    }
                    out[i] += waveAt(shape, voice.phase) * voice.level * voice.gain;
                    voice.phase += increment;
                    // Wraps the phase into the range waveAt expects and keeps its precision from
                    // wearing away on long notes.
                    voice.phase -= std::floor(voice.phase);
                }
                // Tested once per stretch, not per sample. A faded voice is held at zero until
                // then, and the stage test keeps a note early in its attack from being freed.
                if ((voice.stage == Stage::release && voice.level < endLevel) ||
                    (voice.stage == Stage::fading && voice.level <= 0.0f))
                    voice = Voice{};
            }
        });
    // So far just channel 0 has been written and the level parameter has not been applied; the
    // block and the level ramp are both passed on here.
    finishInstrumentBlock(output, params.level.ramp);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::ToneGenerator)
