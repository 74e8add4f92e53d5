/*
 * Plays a phrase through an engine as two parallel inputs: mono audio, and the same notes as MIDI.
 * The notes become a time-sorted event list, from which each block takes the events that fall
 * inside it. The engine writes straight into the result buffer, which is cut short if the tail
 * falls quiet early.
 */
#include "kv/render/RiffPlayback.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "kv/dsp/Decibels.h"
#include "kv/engine/Engine.h"

namespace kv::render {

namespace {

/// The notes as MIDI, each with its absolute frame, in time order.
std::vector<std::pair<std::uint64_t, MidiEvent>> midiOf(std::span<PluckedNote const> notes) {
    auto const frameAt = [](double seconds) {
        return static_cast<std::uint64_t>(std::llround(seconds * playRate));
    };
    std::vector<std::pair<std::uint64_t, MidiEvent>> midi;
    for (PluckedNote const& note : notes) {
        auto const key = static_cast<std::uint8_t>(note.note);
        // Level 0.9 gives velocity 114. The lower bound is 1 because MIDI reads a note-on with
        // velocity 0 as a note-off.
        auto const velocity =
            static_cast<std::uint8_t>(std::clamp(std::lround(note.level * 127.0f), 1L, 127L));
        midi.push_back({frameAt(note.start), {0, 0x90, key, velocity, 3}});
        midi.push_back({frameAt(note.start + note.length), {0, 0x80, key, 0, 3}});
    }
    // The sort is stable, so events on one frame keep their order in the list: a note's end stays
    // ahead of the start of a later-listed note.
    std::stable_sort(midi.begin(), midi.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    return midi;
}

}  // namespace

float peakOf(ConstAudioBlock audio) noexcept {
    float peak = 0.0f;
    for (std::uint64_t c = 0; c < audio.channelCount; ++c)
        for (std::uint64_t i = 0; i < audio.frameCount; ++i)
            peak = std::max(peak, std::abs(audio.channel(c)[i]));
    return peak;
}

RiffPlayback playPhrase(Engine& engine, std::span<PluckedNote const> notes, std::span<float const> di,
                        PlayOptions const& options) {
    std::uint64_t const block = std::max<std::uint64_t>(options.blockFrames, 1);
    std::vector<std::pair<std::uint64_t, MidiEvent>> const midi = midiOf(notes);

    engine.prepare(playRate, block, 1, 2);
    engine.startFresh();
    RiffPlayback played;
    played.phraseFrames = di.size();
    std::uint64_t const total =
        di.size() + static_cast<std::uint64_t>(std::max(0.0, options.tailSeconds) * playRate);
    played.output.setSize(2, total);
    // A quiet level of 0 dB or more turns the early stop off and the whole tail is played.
    bool const untilQuiet = options.quietDb < 0.0;
    auto const quiet = static_cast<float>(dsp::dbToGain(options.quietDb, -200.0));
    auto const quietFramesWanted = static_cast<std::uint64_t>(0.1 * playRate);
    std::uint64_t quietFrames = 0;
    AudioBuffer in(1, block);
    std::vector<MidiEvent> events;
    std::size_t next = 0;
    std::uint64_t at = 0;
    for (; at < total; at += block) {
        // Stops once the phrase has been fed in and the latest unbroken run of quiet blocks lasts
        // at least a tenth of a second. Quiet blocks before the phrase's end count toward that
        // run.
        if (untilQuiet && at >= di.size() && quietFrames >= quietFramesWanted) break;
        std::uint64_t const n = std::min(block, total - at);
        for (std::uint64_t i = 0; i < n; ++i) in.channel(0)[i] = at + i < di.size() ? di[at + i] : 0.0f;
        events.clear();
        // Since next carries over between blocks, an event is sent once; events at or past the end
        // of playback are not sent.
        for (; next < midi.size() && midi[next].first < at + n; ++next) {
            MidiEvent event = midi[next].second;
            // Turns the absolute frame into an offset within this block: frame 1000 in the block
            // starting at 960 becomes 40.
            event.frameOffset = static_cast<std::uint32_t>(midi[next].first - at);
            events.push_back(event);
        }
        AudioBlock const out = played.output.block().subBlock(at, n);
        engine.process(ConstAudioBlock(in.block().subBlock(0, n)), out, events, nullptr);
        quietFrames = peakOf(out) < quiet ? quietFrames + n : 0;
    }
    // True only after the early stop, when at is the number of frames played; the unplayed rest is
    // cut off.
    if (at < total) {
        AudioBuffer heard(2, at);
        for (std::uint64_t c = 0; c < 2; ++c) std::copy_n(played.output.channel(c), at, heard.channel(c));
        played.output = std::move(heard);
    }
    return played;
}

RiffPlayback playTestRiff(Engine& engine, std::uint64_t blockFrames, double tailSeconds) {
    std::vector<PluckedNote> const riff = testRiff();
    // The test phrase is rendered from this same riff, so the MIDI and the audio describe the same
    // notes.
    return playPhrase(engine, riff, testPhrase(), {.blockFrames = blockFrames, .tailSeconds = tailSeconds});
}

}  // namespace kv::render
