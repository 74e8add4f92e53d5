#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PlayingEngine.h"
#include "RealTime.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/engine/GraphCompiler.h"
#include "kv/engine/GraphRuntime.h"
#include "kv/engine/RecordTap.h"
#include "kv/engine/Rig.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

// The road every sample takes: a 12-node rig (a series chain, two parallel branches and
// a latent node whose sibling path gets a delay line) run through the graph runtime, and
// the cost of compiling that rig on the control thread. The modules are nearly free, so
// the figures are the graph's own overhead: clearing, mixing, delay lines and fades.

namespace {

struct BenchGain {
    static inline kv::ModuleInfo const info{.id = "bench.gain", .name = "Gain", .category = "utility"};
    struct Params {
        kv::FloatParam gain{{.id = "gain", .name = "Gain", .max = 2, .defaultValue = 0.9f}};
    };
    Params params;
    void prepare(kv::ProcessSpec const&) {}
    void process(kv::ProcessContext& context) noexcept {
        float const g = params.gain.get();
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c) {
            float const* in = context.input.channel(c);
            float* out = context.output.channel(c);
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i) out[i] = in[i] * g;
        }
    }
    void reset() noexcept {}
};

/// A 256-sample look-ahead stand-in: a plain delay that reports its latency.
struct BenchLatency {
    static inline kv::ModuleInfo const info{.id = "bench.latency", .name = "Latency", .category = "delay"};
    struct Params {};
    Params params;
    kv::AudioBuffer line;
    std::uint64_t position = 0;
    std::uint64_t latencySamples() const noexcept { return 256; }
    void prepare(kv::ProcessSpec const& spec) { line.setSize(spec.inputChannels, 256); }
    void process(kv::ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c) {
            std::uint64_t p = position;
            float* held = line.channel(c);
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
                float const in = context.input.channel(c)[i];
                context.output.channel(c)[i] = held[p];
                held[p] = in;
                p = (p + 1) % 256;
            }
        }
        position = (position + context.output.frameCount) % 256;
    }
    void reset() noexcept { position = 0; }
};

kv::ModuleRegistry benchRegistry() {
    kv::ModuleRegistry registry;
    (void)registry.add(kv::factoryFor<BenchGain>());
    (void)registry.add(kv::factoryFor<BenchLatency>());
    return registry;
}

/// input -> s1 -> s2 -> s3 -> {a1 -> a2 -> a3 -> lat, b1 -> b2} -> m1 -> m2 -> output.
kv::Rig twelveNodes() {
    kv::Rig rig;
    auto node = [&rig](std::string id, std::string module) {
        kv::RigNode made;
        made.id = std::move(id);
        made.module = std::move(module);
        rig.nodes.push_back(std::move(made));
    };
    auto wire = [&rig](std::string from, std::string to) {
        kv::RigConnection made;
        made.from = std::move(from);
        made.to = std::move(to);
        rig.connections.push_back(std::move(made));
    };
    for (char const* id : {"s1", "s2", "s3", "a1", "a2", "a3", "b1", "b2", "b3", "m1", "m2"})
        node(id, "bench.gain");
    node("lat", "bench.latency");
    wire("input", "s1");
    wire("s1", "s2");
    wire("s2", "s3");
    wire("s3", "a1");
    wire("a1", "a2");
    wire("a2", "a3");
    wire("a3", "lat");
    wire("s3", "b1");
    wire("b1", "b2");
    wire("b2", "b3");
    wire("lat", "m1");
    wire("b3", "m1");
    wire("m1", "m2");
    wire("m2", "output");
    return rig;
}

void graphRuntime(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ProcessSpec const spec{48000.0, frames, 2, 2};
    kv::ModuleRegistry const registry = benchRegistry();
    kv::GraphRuntime runtime;
    runtime.prepare(spec);
    kv::CompileResult result = kv::compileGraph(twelveNodes(), registry, spec, nullptr);
    if (!result.graph || !result.problems.empty()) {
        state.SkipWithError("the bench rig did not compile cleanly");
        return;
    }
    runtime.submit(std::move(result.graph));
    runtime.startFresh();
    kv::AudioBuffer input(2, frames);
    kv::AudioBuffer output(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < frames; ++i) input.channel(c)[i] = 0.25f * ((i % 97) / 97.0f - 0.5f);
    for (auto _ : state) {
        runtime.process(input.block(), output.block(), {}, kv::Transport{});
        benchmark::DoNotOptimize(output.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    kv::bench::reportRealTime(state, frames, 48000.0);
}
BENCHMARK(graphRuntime)->Name("Engine/GraphRuntime")->Arg(64)->Arg(512);

/// Compiling the rig: a fresh compile (every instance made and prepared) and a recompile
/// against the previous graph (every instance kept), as an edit of one parameter costs.
void compileRig(benchmark::State& state) {
    bool const reuse = state.range(0) != 0;
    kv::ProcessSpec const spec{48000.0, 512, 2, 2};
    kv::ModuleRegistry const registry = benchRegistry();
    kv::Rig const rig = twelveNodes();
    kv::CompileResult previous = kv::compileGraph(rig, registry, spec, nullptr);
    for (auto _ : state) {
        kv::CompileResult result =
            kv::compileGraph(rig, registry, spec, reuse ? previous.graph.get() : nullptr);
        benchmark::DoNotOptimize(result.graph.get());
    }
    state.SetLabel(reuse ? "recompile keeping instances" : "fresh compile");
}
BENCHMARK(compileRig)->Name("Engine/CompileRig")->Arg(0)->Arg(1);

}  // namespace

namespace {

// A whole engine, as the host calls it: `tracks` tracks (argument 1) each playing a
// six-module guitar rig (gate, overdrive, tube amp, cabinet, delay, reverb) from the
// same stereo input, mixed, through the master gain, limiter and meters, in host
// blocks of argument 0 frames at 48 kHz. Above 1 x realtime the engine keeps up; the
// inverse is its share of one core.
void engineProcess(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    auto const trackCount = static_cast<std::size_t>(state.range(1));
    kv::json nodes = kv::json::array();
    kv::json connections = kv::json::array();
    std::string previous = "input";
    for (char const* module : {"core.dynamics.gate", "core.drive.overdrive", "core.amp.tube",
                               "core.cab.cabinet", "core.delay.delay", "core.reverb.reverb"}) {
        std::string const id = std::string(module).substr(std::string(module).rfind('.') + 1);
        nodes.push_back({{"id", id}, {"module", module}});
        connections.push_back({{"from", previous}, {"to", id}});
        previous = id;
    }
    connections.push_back({{"from", previous}, {"to", "output"}});
    kv::json session = kv::session::makeDefault();
    session["tracks"] = kv::json::array();
    for (std::size_t t = 0; t < trackCount; ++t) {
        std::string const id = "t" + std::to_string(t);
        kv::json track = kv::session::makeTrack(id, id);
        track["rig"] = {{"nodes", nodes}, {"connections", connections}};
        session["tracks"].push_back(track);
    }
    auto const playing = kv::bench::playingEngine(state, session, frames);
    if (!playing) return;
    kv::Engine& engine = *playing;
    // One second of noise at -10 dBFS, played round and round.
    constexpr std::uint64_t second = 48000;
    kv::AudioBuffer in(2, second + frames);
    for (std::uint64_t i = 0; i < second + frames; ++i) {
        float const x = 0.3f * static_cast<float>((i * 2654435761u >> 8) % 2001) / 1000.0f - 0.3f;
        in.channel(0)[i] = in.channel(1)[i] = x;
    }
    kv::AudioBuffer out(2, frames);
    std::uint64_t at = 0;
    for (auto _ : state) {
        engine.process(std::as_const(in).block().subBlock(at, frames), out.block(), {}, nullptr);
        at = (at + frames) % second;
        benchmark::DoNotOptimize(out.channel(0));
    }
    kv::bench::reportRealTime(state, frames, 48000.0);
}
BENCHMARK(engineProcess)
    ->Name("Engine/Process")
    ->Args({64, 1})
    ->Args({512, 1})
    ->Args({64, 8})
    ->Args({512, 8});

}  // namespace

namespace {

// A knob turned on the page, as the engine meets it: a commit dispatched on the main
// thread, with no tick after it, then host blocks of argument 0 frames at 48 kHz until the
// output has moved (counter "firstMs") and has settled within 1 % of the new level
// ("settledMs"), each a mean over the turns. A gain module alternates between 0 and
// -20 dB on a constant input; the time per iteration is that of one turn's dispatch.
void knobToAudio(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::json session = kv::session::makeDefault();
    session["tracks"][0]["rig"] = {
        {"nodes", kv::json::array({{{"id", "g"}, {"module", "core.utility.gain"}, {"params", {{"gain", 0.0}}}}})},
        {"connections", kv::json::array({{{"from", "input"}, {"to", "g"}}, {{"from", "g"}, {"to", "output"}}})}};
    auto const playing = kv::bench::playingEngine(state, session, frames);
    if (!playing) return;
    kv::Engine& engine = *playing;
    kv::AudioBuffer in(2, frames);
    kv::AudioBuffer out(2, frames);
    for (std::uint64_t i = 0; i < frames; ++i) in.channel(0)[i] = in.channel(1)[i] = 0.25f;
    auto const play = [&] {
        engine.process(std::as_const(in).block(), out.block(), {}, nullptr);
        return out.channel(0)[frames - 1];
    };
    for (int i = 0; i < 200; ++i) play();
    double firstFrames = 0.0, settledFrames = 0.0;
    bool quiet = false;
    for (auto _ : state) {
        float const before = play();
        quiet = !quiet;
        kv::Intent turn;
        turn.transaction.label = "Gain";
        turn.transaction.set("/tracks/0/rig/nodes/0/params/gain", quiet ? -20.0 : 0.0);
        std::optional<kv::Error> const refused = engine.dispatch(turn);
        state.PauseTiming();
        if (refused) {
            state.SkipWithError(refused->message.c_str());
            break;
        }
        float const target = before * (quiet ? 0.1f : 10.0f);
        std::uint64_t played = 0;
        bool moved = false;
        for (int block = 0; block < 2000; ++block) {
            float const now = play();
            played += frames;
            if (!moved && now != before) {
                moved = true;
                firstFrames += static_cast<double>(played);
            }
            if (std::abs(now - target) <= 0.01f * std::abs(target)) break;
        }
        settledFrames += static_cast<double>(played);
        state.ResumeTiming();
    }
    double const turns = static_cast<double>(state.iterations());
    state.counters["firstMs"] = firstFrames / turns / 48.0;
    state.counters["settledMs"] = settledFrames / turns / 48.0;
}
BENCHMARK(knobToAudio)->Name("Engine/KnobToAudio")->Arg(64)->Arg(512)->Iterations(200);

}  // namespace

namespace {

// The record tap's share of every piece: a stereo piece of argument 0 frames into the
// dry and processed sides of a five-minute ring (the riff catcher's longest), wrapping
// round it.
void recordTapPush(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::RecordTap tap;
    tap.enable(300.0);
    tap.prepare(48000.0, 2);
    kv::AudioBuffer in(2, frames);
    kv::AudioBuffer out(2, frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
        in.channel(0)[i] = in.channel(1)[i] = 0.001f * static_cast<float>(i % 100);
        out.channel(0)[i] = out.channel(1)[i] = -0.001f * static_cast<float>(i % 100);
    }
    for (auto _ : state) {
        tap.pushInput(std::as_const(in).block());
        tap.pushProcessed(std::as_const(out).block());
        benchmark::ClobberMemory();
    }
    kv::bench::reportRealTime(state, frames, 48000.0);
}
BENCHMARK(recordTapPush)->Name("Engine/RecordTapPush")->Arg(64)->Arg(512);

}  // namespace

namespace {

// The block-start control input: MIDI matched against a full map of 128 mappings and
// every host parameter changed, on top of one light track (a gain), so the figures show
// what the control input adds to a block.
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
    for (int s = 0; s < 64; ++s) slots.push_back({{"track", "t"}, {"node", "g"}, {"param", "gain"}});
    kv::json macros = kv::json::array();
    for (int m = 0; m < 8; ++m)
        macros.push_back(
            {{"targets", kv::json::array({{{"track", "t"}, {"node", "g"}, {"param", "gain"}}})}});
    session["automation"] = {{"slots", slots}, {"macros", macros}};
    for (int n = 0; n < 128; ++n)
        session["mappings"].push_back(
            {{"source", {{"type", "cc"}, {"channel", 1}, {"number", n}}},
             {"target", {{"type", "param"}, {"track", "t"}, {"node", "g"}, {"param", "gain"}}}});

    auto const playing = kv::bench::playingEngine(state, session, frames);
    if (!playing) return;
    kv::Engine& engine = *playing;
    engine.update();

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
            value = value > 0.9f ? 0.0f : value + 0.01f;
            for (std::size_t i = 1; i < kv::HostParameters::count; ++i) host.write(i, value);
        }
        engine.process(std::as_const(in).block(), out.block(), events, nullptr);
        benchmark::DoNotOptimize(out.channel(0));
    }
    kv::bench::reportRealTime(state, frames, 48000.0);
}
BENCHMARK(controlInput)
    ->Name("Engine/ControlInput")
    ->Args({0, 0})
    ->Args({16, 0})
    ->Args({128, 0})
    ->Args({0, 1})
    ->Args({128, 1});

}  // namespace
