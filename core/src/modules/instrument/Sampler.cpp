/*
 * Plays an Instrument from MIDI with a fixed pool of voices, mixed into one output channel.
 * start() picks a zone and fills a voice with a pointer into the sample data, and render()
 * advances the voices until they end. A voice is held, then released with an exponential decay, or
 * choked into a short linear fade; both ways lead back to idle. process() alternates event
 * handling with rendering, so notes and bends take effect between stretches of audio. Voices point
 * into the loaded instrument, which makes use() the place where they must let go.
 */
#include "kv/modules/instrument/Sampler.h"

#include <algorithm>
#include <cmath>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/instrument/InstrumentBlock.h"

namespace kv::modules {
namespace {

constexpr float silentLevel = 0.0001f;  // -80 dB: a released voice ends below it
constexpr double endFadeFrames = 64.0;  // a sample's last frames fade so a cut never clicks

// Fading voices are left out: they no longer count towards the voice limit, and choking them again
// would restart their fade.
bool active(Sampler::Stage stage) noexcept {
    return stage == Sampler::Stage::held || stage == Sampler::Stage::released;
}

}  // namespace

AssetSlot const Sampler::slots[1]{
    {.id = "instrument",
     .name = "Instrument",
     .kinds = kinds,
     .defaultPath = "instruments/steel-string-di/steel-string-di.kvinst"},
};

ModuleInfo const Sampler::info{
    .id = "core.instrument.sampler",
    .name = "DI Sampler",
    .category = "instrument",
    .tags = tags,
    .description =
        "Plays recorded dry guitar notes from MIDI, so a keyboard or a DAW can play the rig like a "
        "guitar: velocity layers, round robins, sustain pedal and pitch bend.",
    .inputChannels = 0,
    .outputChannels = 1,
    .midiInput = true,
    .face = "faces/di-sampler.gear.json",
    .slots = slots,
};

// The cast gives null for a missing asset as well as for one of another type. start() ignores
// notes while there is no instrument.
std::unique_ptr<Sampler::Loaded> Sampler::load(AssetContext<Params> const& context) {
    auto const* asset = dynamic_cast<instrument::InstrumentAsset const*>(context.asset);
    if (asset == nullptr) return nullptr;
    return std::make_unique<Loaded>(Loaded{asset->instrument()});
}

void Sampler::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    // The share of a voice's level that a choke removes per frame. The floor of one frame avoids a
    // division by zero and keeps the share at 1 or less.
    fadeRate = static_cast<float>(1.0 / std::max(1.0, chokeSeconds * sampleRate));
    reset();
}

void Sampler::reset() noexcept {
    voices.fill(Voice{});
    roundRobin.fill(0);
    pedal.reset();
    bend = 0.0f;
}

// Voices of the outgoing instrument fade instead of stopping, so they go on reading its samples
// after this call. That instrument must therefore stay alive until the next hand-over, which
// clears whatever is left of them.
void Sampler::use(std::uint64_t, Loaded* loaded) noexcept {
    for (Voice& voice : voices) {
        if (voice.stage == Stage::idle) continue;
        // A voice two hand-overs old may read an instrument that is being freed: stop it.
        if (voice.owner != current)
            voice = Voice{};
        else
            choke(voice);
    }
    current = loaded;
}

// Includes fading voices, so the count can exceed the voice limit for a moment.
std::size_t Sampler::soundingVoices() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(voices.begin(), voices.end(), [](Voice const& v) { return v.stage != Stage::idle; }));
}

void Sampler::choke(Voice& voice) noexcept {
    if (!active(voice.stage)) return;
    voice.stage = Stage::fading;
    // Scaled by the present level so that every choke takes the same time: over 200 frames, a
    // voice at 0.5 loses 0.0025 per frame. The floor keeps the step above zero, so the fade does
    // end.
    voice.fadeStep = std::max(0.0001f, voice.level) * fadeRate;
    SustainPedal::end(voice.hold);
}

// Prefers an idle voice, then the quietest fading one, where a cut is least audible. The first
// voice is the last resort, so there is always a result.
Sampler::Voice& Sampler::freeVoice() noexcept {
    for (Voice& voice : voices)
        if (voice.stage == Stage::idle) return voice;
    Voice* quietest = nullptr;
    for (Voice& voice : voices)
        if (voice.stage == Stage::fading && (quietest == nullptr || voice.level < quietest->level))
            quietest = &voice;
    return quietest != nullptr ? *quietest : voices[0];
}

void Sampler::start(std::int32_t note, std::int32_t velocity) noexcept {
    if (current == nullptr || !current->instrument) return;
    instrument::Instrument const& instrument = *current->instrument;
    instrument::ZoneSpan const span = instrument.find(note, velocity);
    if (span.count == 0) return;

    // A repeated note replaces its earlier voice. Doing this first keeps that voice from counting
    // towards the limit below.
    for (Voice& voice : voices)
        if (voice.note == note && active(voice.stage)) choke(voice);

    auto const limit = static_cast<std::size_t>(std::clamp<long>(std::lround(params.voices.get()), 1, 32));
    // Chokes one voice per pass until there is room for the new one: with a limit of 8 and 8
    // active, one goes and 7 remain. Each choke lowers the count, so the loop ends.
    while (true) {
        std::size_t playing = 0;
        Voice* victim = nullptr;
        for (Voice& voice : voices) {
            if (!active(voice.stage)) continue;
            ++playing;
            // A released voice goes before any held one; the oldest within a stage.
            bool const better = victim == nullptr ||
                                (voice.stage == Stage::released && victim->stage == Stage::held) ||
                                (voice.stage == victim->stage && voice.serial < victim->serial);
            if (better) victim = &voice;
        }
        if (playing < limit || victim == nullptr) break;
        choke(*victim);
    }

    // The counter belongs to the note, whatever the velocity. With three zones in the span,
    // successive notes take entries 0, 1, 2 and 0 again.
    std::uint32_t const count = roundRobin[static_cast<std::size_t>(note)]++;
    instrument::Zone const& zone = instrument.zones[instrument.runs[span.offset + count % span.count]];
    Voice& voice = freeVoice();
    float const touch = params.touch.get();
    // Touch 0 makes every velocity equally loud, 0.5 makes gain proportional to velocity, and 1
    // squares it: velocity 64 then gives about 0.25.
    float const exponent = touch < 0.0f ? 0.0f : 2.0f * std::min(1.0f, touch);
    voice = Voice{
        .stage = Stage::held,
        .owner = current,
        .data = instrument.samples[zone.sample].data(),
        .length = instrument.lengths[zone.sample],
        .loopStart = zone.loopStart,
        .loopEnd = zone.loopEnd,
        .position = static_cast<double>(zone.start),
        .step = instrument.sampleRate / sampleRate *
                std::exp2((static_cast<double>(zone.tune) + note - zone.root) / 12.0),
        .gain = std::pow(static_cast<float>(velocity) / 127.0f, exponent) * zone.gain,
        .level = 1.0f,
        .fadeStep = 0.0f,
        .note = note,
        .serial = ++serial,
        .hold = {},
    };
    SustainPedal::press(voice.hold);
}

// A voice for which lift() returns false stays held; pedalUp() releases it once letGo() agrees.
void Sampler::stop(std::int32_t note) noexcept {
    for (Voice& voice : voices) {
        if (voice.note == note && voice.stage == Stage::held && pedal.lift(voice.hold))
            voice.stage = Stage::released;
    }
}

void Sampler::chokeNote(std::int32_t note) noexcept {
    for (Voice& voice : voices)
        if (voice.note == note) choke(voice);
}

void Sampler::pedalUp() noexcept {
    for (Voice& voice : voices)
        if (SustainPedal::letGo(voice.hold)) voice.stage = Stage::released;
}

// Releases held notes whatever the pedal says, but lets them decay over the release time, unlike
// silence(), which chokes them.
void Sampler::endNotes() noexcept {
    for (Voice& voice : voices)
        if (voice.stage == Stage::held) {
            SustainPedal::end(voice.hold);
            voice.stage = Stage::released;
        }
}

void Sampler::silence() noexcept {
    for (Voice& voice : voices) choke(voice);
}

void Sampler::bendTo(float position) noexcept {
    bend = position;
}

// Adds to `out`, so the caller clears it first. `pitchRatio` and `releaseDecay` stay fixed for the
// whole stretch.
void Sampler::render(std::span<float> out, double pitchRatio, float releaseDecay) noexcept {
    for (Voice& voice : voices) {
        if (voice.stage == Stage::idle) continue;
        bool const loops = voice.loopStart < voice.loopEnd;
        double const advance = voice.step * pitchRatio;
        for (float& sample : out) {
            if (!loops && voice.position >= static_cast<double>(voice.length)) {
                voice = Voice{};
                break;
            }
            auto const i = static_cast<std::uint64_t>(voice.position);
            auto const t = static_cast<float>(voice.position - static_cast<double>(i));
            // Four-point cubic interpolation between x0 and x1; at t = 0 it returns x0 exactly.
            // The frame before the first counts as silence, and the two read ahead rely on the
            // padding after the sample.
            float const xm1 = i == 0 ? 0.0f : voice.data[i - 1];
            float const x0 = voice.data[i], x1 = voice.data[i + 1], x2 = voice.data[i + 2];
            float const c1 = (x1 - xm1) * 0.5f;
            float const c2 = xm1 - 2.5f * x0 + 2.0f * x1 - x2 * 0.5f;
            float const c3 = (x2 - xm1) * 0.5f + 1.5f * (x0 - x1);
            float value = ((c3 * t + c2) * t + c1) * t + x0;
            value *= voice.gain * voice.level;
            if (!loops) {
                double const left = static_cast<double>(voice.length) - voice.position;
                // Measured in sample frames, not output frames: with 16 left, the gain is 0.25.
                // Looping voices never reach the end and skip this.
                if (left < endFadeFrames) value *= static_cast<float>(left / endFadeFrames);
            }
            sample += value;

            bool ended = false;
            if (voice.stage == Stage::fading) {
                voice.level -= voice.fadeStep;
                ended = voice.level <= 0.0f;
            } else if (voice.stage == Stage::released) {
                voice.level *= releaseDecay;
                ended = voice.level < silentLevel;
            }
            voice.position += advance;
            if (loops && voice.position >= static_cast<double>(voice.loopEnd)) {
                auto const span = static_cast<double>(voice.loopEnd - voice.loopStart);
                // The remainder handles a step longer than the loop: for a loop from 100 to 110,
                // position 125 goes to 105. The fraction is kept, so the pitch stays exact.
                voice.position = static_cast<double>(voice.loopStart) +
                                 std::fmod(voice.position - static_cast<double>(voice.loopStart), span);
            }
            if (ended) {
                voice = Voice{};
                break;
            }
        }
    }
}

void Sampler::process(ProcessContext& context) noexcept {
    AudioBlock const output = context.output;
    // Events still count when there is no audio to fill; otherwise a note-off in such a block
    // would be lost and its note would hang.
    if (output.channelCount == 0 || output.frameCount == 0) {
        for (MidiEvent const& event : context.events) handle(event);
        return;
    }
    // The release time is the time to fall to 0.001, or -60 dB. Voices end at -80 dB, so a 300 ms
    // release runs for about 400 ms.
    float const decay = static_cast<float>(
        std::exp(std::log(0.001) / std::max(1.0, params.release.get() * 0.001 * sampleRate)));
    // Rounded to whole semitones. A full bend of 1 with a range of 2 gives a ratio of 2^(2/12),
    // about 1.122.
    double const bendRange = std::round(params.bendRange.get());
    float* out = output.channel(0);
    std::fill_n(out, output.frameCount, 0.0f);
    renderBetweenEvents(
        context.events, output.frameCount, [this](MidiEvent const& event) { handle(event); },
        [&](std::uint64_t from, std::uint64_t to) {
            render({out + from, to - from}, std::exp2(bend * bendRange / 12.0), decay);
        });

    finishInstrumentBlock(output, params.level.ramp);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Sampler)
