#include "kv/render/RiffPlayback.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "kv/engine/Engine.h"
#include "kv/render/TestRiff.h"

namespace kv::render {

namespace {

constexpr double rate = 48000.0;

/// The riff's notes as MIDI, each with its absolute frame, in time order.
std::vector<std::pair<std::uint64_t, MidiEvent>> riffMidi() {
    auto const frameAt = [](double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * rate)); };
    std::vector<std::pair<std::uint64_t, MidiEvent>> midi;
    for (PluckedNote const& note : testRiff()) {
        auto const key = static_cast<std::uint8_t>(note.note);
        auto const velocity = static_cast<std::uint8_t>(std::clamp(std::lround(note.level * 127.0f), 1L, 127L));
        midi.push_back({frameAt(note.start), {0, 0x90, key, velocity, 3}});
        midi.push_back({frameAt(note.start + note.length), {0, 0x80, key, 0, 3}});
    }
    std::stable_sort(midi.begin(), midi.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    return midi;
}

}  // namespace

RiffPlayback playTestRiff(Engine& engine, std::uint64_t blockFrames, double tailSeconds) {
    std::uint64_t const block = std::max<std::uint64_t>(blockFrames, 1);
    std::vector<float> const& phrase = testPhrase();
    std::vector<std::pair<std::uint64_t, MidiEvent>> const midi = riffMidi();

    engine.prepare(rate, block, 1, 2);
    engine.startFresh();
    RiffPlayback played;
    played.phraseFrames = phrase.size();
    std::uint64_t const total = phrase.size() + static_cast<std::uint64_t>(std::max(0.0, tailSeconds) * rate);
    played.output.setSize(2, total);
    AudioBuffer in(1, block);
    std::vector<MidiEvent> events;
    std::size_t next = 0;
    for (std::uint64_t at = 0; at < total; at += block) {
        std::uint64_t const n = std::min(block, total - at);
        for (std::uint64_t i = 0; i < n; ++i) in.channel(0)[i] = at + i < phrase.size() ? phrase[at + i] : 0.0f;
        events.clear();
        for (; next < midi.size() && midi[next].first < at + n; ++next) {
            MidiEvent event = midi[next].second;
            event.frameOffset = static_cast<std::uint32_t>(midi[next].first - at);
            events.push_back(event);
        }
        engine.process(ConstAudioBlock(in.block().subBlock(0, n)), played.output.block().subBlock(at, n), events,
                       nullptr);
    }
    return played;
}

}  // namespace kv::render
