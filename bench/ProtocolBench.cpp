#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PlayingEngine.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/engine/Engine.h"
#include "kv/preset/Migrations.h"
#include "kv/preset/Preset.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/Requests.h"
#include "kv/protocol/TelemetryTopics.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

namespace {

using kv::json;

constexpr std::uint64_t benchFrames = 64;

/// One track of three parametric equalisers in series, each with a spectrum reading.
json spectraSession() {
    json session = kv::session::makeDefault();
    json nodes = json::array();
    json connections = json::array();
    std::string from = "input";
    for (std::string id : {"eq1", "eq2", "eq3"}) {
        nodes.push_back(json{{"id", id}, {"module", "core.eq.parametric"}});
        connections.push_back(json{{"from", from}, {"to", id}});
        from = id;
    }
    connections.push_back(json{{"from", from}, {"to", "output"}});
    session["tracks"][0]["rig"] = json{{"nodes", std::move(nodes)}, {"connections", std::move(connections)}};
    return session;
}

/// One "telemetry.frame" for the page's usual watch set (engine and track meters, master,
/// load, diagnostics and three module spectra), the frame written out as JSON text as a
/// host does. A block of noise runs between frames (untimed) so the readings change.
void telemetryFrame(benchmark::State& state) {
    std::unique_ptr<kv::Engine> engine = kv::bench::playingEngine(state, spectraSession(), benchFrames);
    if (!engine) return;
    std::size_t written = 0;
    kv::BridgeEndpoint endpoint(
        *engine, [] { return kv::HostInfo{"standalone", "Standalone", 48000.0, 64, json::object()}; },
        [&](std::string_view, json const& payload) { written += payload.dump().size(); });
    (void)endpoint.handle("engine.connect", json{{"protocolVersion", 36}});
    json const watched = endpoint.handle(
        "telemetry.watch",
        json{{"topics",
              {"meter:input", "meter:output", "master", "cpu", "diag", "meter:track-1:in", "meter:track-1:out",
               "node:track-1:eq1", "node:track-1:eq2", "node:track-1:eq3"}}});
    if (watched["value"]["topics"].size() != 10) state.SkipWithError("the watch was refused");
    kv::AudioBuffer in(2, benchFrames);
    kv::AudioBuffer out(2, benchFrames);
    std::uint32_t noise = 1;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < benchFrames; ++i) {
                noise = noise * 1664525u + 1013904223u;
                in.channel(c)[i] = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
            }
        for (int block = 0; block < 24; ++block)
            engine->process(std::as_const(in).block(), out.block(), {}, nullptr);
        state.ResumeTiming();
        endpoint.sendTelemetry();
        ++frames;
    }
    state.counters["frameBytes"] = frames > 0 ? static_cast<double>(written) / static_cast<double>(frames) : 0.0;
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

/// The run list of one 256-value spectrum of which every fourth value moved.
void changedRuns(benchmark::State& state) {
    auto const n = static_cast<std::size_t>(state.range(0));
    std::vector<double> previous(n);
    std::vector<double> next(n);
    for (std::size_t i = 0; i < n; ++i) {
        previous[i] = std::round(std::sin(static_cast<double>(i)) * 600.0) / 10.0;
        next[i] = i % 4 == 0 ? previous[i] + 0.1 : previous[i];
    }
    std::vector<std::uint64_t> const always;
    for (auto _ : state) benchmark::DoNotOptimize(kv::protocol::telemetry::changedRuns(next, previous, always));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

/// The reply to the page's "engine.connect" on an engine of the built-in modules, with the
/// module manifests made anew for it (Arg 0: every connect before the registry kept them,
/// and the first one after a change such as a pack install) or kept from before (Arg 1).
void connectReply(benchmark::State& state) {
    bool const kept = state.range(0) != 0;
    kv::ModuleRegistry const builtIns = kv::ModuleRegistry::withBuiltIns();
    kv::Engine engine(builtIns, kv::EngineOptions{});
    kv::BridgeEndpoint endpoint(
        engine, [] { return kv::HostInfo{"plugin", "CLAP", 48000.0, 64, json::object()}; },
        [](std::string_view, json const&) {});
    json const hello{{"protocolVersion", kv::protocol::version}};
    // The engine's registry keeps its manifests from here on; the anew case pays for a
    // copy's, which has none yet.
    (void)endpoint.handle("engine.connect", hello);
    for (auto _ : state) {
        if (!kept) {
            state.PauseTiming();
            kv::ModuleRegistry const unmade = builtIns;
            state.ResumeTiming();
            benchmark::DoNotOptimize(unmade.manifests());
        }
        benchmark::DoNotOptimize(endpoint.handle("engine.connect", hello));
    }
}

/// The text of a rig preset of `count` nodes, as a file or the page holds it.
std::string presetText(std::size_t count) {
    std::string text = R"({"format":1,"kind":"rig","meta":{"name":"Huge"},"rig":{"nodes":[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += R"({"id":"n)" + std::to_string(i) + R"(","module":"core.eq.parametric","params":{"gain":1.5}})";
    }
    return text + R"(],"connections":[]}})";
}

/// The refusal of a preset of too many nodes: as it is read now, stopped at its 257th
/// node (Arg 1), and as it was read before, the whole text parsed and then read as a
/// preset (Arg 0). Arg 2 chooses the case: 0 is "preset.open" of a file of 200 000 nodes
/// (about 15 MiB; the file is read too), 1 a "preset.load" message of 1 000 000 nodes
/// sent inline, read as the web view reads the page's messages.
void hugePresetRefusal(benchmark::State& state) {
    bool const limited = state.range(0) != 0;
    bool const inline_ = state.range(1) != 0;
    std::string const preset = presetText(inline_ ? 1000000 : 200000);
    std::string const text = inline_ ? R"({"id":1,"name":"preset.load","argument":{"preset":)" + preset + "}}" : preset;
    char folder[] = "/tmp/kv-bench-XXXXXX";
    std::filesystem::path const user = ::mkdtemp(folder);
    std::filesystem::create_directories(user / "presets");
    std::ofstream(user / "presets/Huge.kvpreset", std::ios::binary) << preset;
    kv::EngineOptions options;
    options.locations.userLibrary = user;
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    kv::Engine engine(registry, options);
    kv::BridgeEndpoint endpoint(
        engine, [] { return kv::HostInfo{"plugin", "CLAP", 48000.0, 64, json::object()}; },
        [](std::string_view, json const&) {});
    (void)endpoint.handle("engine.connect", json{{"protocolVersion", kv::protocol::version}});
    std::vector<kv::JsonCountLimit> const messageLimits = kv::preset::countLimits({"argument", "preset"});
    std::string refusal;
    for (auto _ : state) {
        if (limited && !inline_) {
            refusal = endpoint.handle("preset.open", json{{"path", "presets/Huge.kvpreset"}}).value("error", "");
        } else if (limited) {
            std::optional<json> const read = kv::parseJsonWithin(text, messageLimits, refusal);
            benchmark::DoNotOptimize(read);
        } else {
            std::optional<json> document = kv::parseJson(text);
            if (!document) break;
            json found = inline_ ? (*document)["argument"]["preset"] : std::move(*document);
            refusal = kv::preset::read(std::move(found), registry, kv::preset::builtInMigrations()).error;
        }
    }
    if (refusal != "a rig holds at most 256 nodes") state.SkipWithError(("refused with: " + refusal).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(user, ignored);
}

}  // namespace

BENCHMARK(hugePresetRefusal)
    ->Name("Protocol/HugePresetRefusal")
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"limited", "inline"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(connectReply)->Name("Protocol/ConnectReply")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(telemetryFrame)->Name("Protocol/TelemetryFrame/usualWatch")->Unit(benchmark::kMicrosecond);
BENCHMARK(changedRuns)->Name("Protocol/ChangedRuns")->Arg(256);
