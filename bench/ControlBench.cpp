// The block-start control input: MIDI matched against a full map of 128 mappings and
// every host parameter changed, on top of one light track (a gain), so the figures show
// what the control input adds to a block.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "PlayingEngine.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

namespace {

/// args: MIDI events per block, whether all 76 host parameters change every block.
void controlInput(benchmark::State& state) {
    auto const eventCount = static_cast<std::size_t>(state.range(0));
    bool const hostMoves = state.range(1) != 0;
    constexpr std::uint64_t frames = 64;

    kv::json session = kv::session::makeDefault();
    kv::json track = kv::session::makeTrack("t", "t");
    track["rig"] = {{"nodes", kv::json::array({{{"id", "g"}, {"module", "core.utility.gain"}}})},
                    {"connections",
                     kv::json::array({{{"from", "input"}, {"to", "g"}}, {{"from", "g"}, {"to", "output"}}})}};
    session["tracks"] = kv::json::array({track});
    kv::json slots = kv::json::array();
    // Every slot, macro and mapping aims at the same gain, so the audio work stays small while the
    // control work grows.
    for (int s = 0; s < 64; ++s) slots.push_back({{"track", "t"}, {"node", "g"}, {"param", "gain"}});
    kv::json macros = kv::json::array();
    for (int m = 0; m < 8; ++m)
        macros.push_back(
            {{"targets", kv::json::array({{{"track", "t"}, {"node", "g"}, {"param", "gain"}}})}});
    session["automation"] = {{"slots", slots}, {"macros", macros}};
    // One mapping for each controller number from 0 to 127, all on channel 1.
    for (int n = 0; n < 128; ++n)
        session["mappings"].push_back(
            {{"source", {{"type", "cc"}, {"channel", 1}, {"number", n}}},
             {"target", {{"type", "param"}, {"track", "t"}, {"node", "g"}, {"param", "gain"}}}});

    auto const playing = kv::bench::playingEngine(state, session, frames);
    if (!playing) return;
    kv::Engine& engine = *playing;
    engine.update();

    // Built once and replayed in every block. Status 0xB0 is a control change on channel 1, so
    // each event matches the one mapping with its number; 128 events hit all of them once. Event
    // 20 carries value 140 % 128 = 12.
    std::vector<kv::MidiEvent> events;
    for (std::size_t i = 0; i < eventCount; ++i)
        events.push_back({static_cast<std::uint32_t>(i % frames), 0xB0, static_cast<std::uint8_t>(i % 128),
                          static_cast<std::uint8_t>(i * 7 % 128), 3});
    kv::AudioBuffer in(2, frames);
    kv::AudioBuffer out(2, frames);
    kv::HostParameters& host = engine.hostParameters();
    float value = 0.0f;
    for (auto _ : state) {
        if (hostMoves) {
            // The value differs from the previous block's each time, so every write is a real
            // change. It climbs by 0.01 and returns to 0 once above 0.9.
            value = value > 0.9f ? 0.0f : value + 0.01f;
            // Starts at 1, so index 0 is not written.
            for (std::size_t i = 1; i < kv::HostParameters::count; ++i) host.write(i, value);
        }
        // as_const makes the input buffer hand out a read-only block.
        engine.process(std::as_const(in).block(), out.block(), events, nullptr);
        benchmark::DoNotOptimize(out.channel(0));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
// The first pair, with no events and no host changes, is the baseline: the others minus it give
// the cost of MIDI, of host changes, and of both together.
BENCHMARK(controlInput)->Args({0, 0})->Args({16, 0})->Args({128, 0})->Args({0, 1})->Args({128, 1});

}  // namespace
