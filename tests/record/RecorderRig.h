#pragma once

// An engine that plays known signals into its record tap, and a recorder over a
// temporary takes folder, for the recorder's and the riff catcher's tests. The test
// thread stands in for the audio thread: every Engine::process runs under the allocation
// guard, and the processed and dry samples each tap frame received are logged, so that
// every sample a take holds can be traced to the frame it came from.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "TempFolder.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/record/Recorder.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

namespace kv::recordtest {

/// The rig's latency in the tests: a pure delay of this many frames.
inline constexpr std::uint64_t delayFrames = 64;
inline constexpr double testRate = 8000.0;
inline constexpr std::uint64_t pieceFrames = 256;

/// A pure delay that reports its latency, so processed.wav must be shifted by it.
struct LatencyDelay {
    static inline ModuleInfo const info{.id = "test.latencydelay", .name = "Latency delay", .category = "delay"};
    struct Params {};
    Params params;
    std::array<std::array<float, delayFrames>, 2> line{};
    std::uint64_t at = 0;
    std::uint64_t latencySamples() const noexcept { return delayFrames; }
    void prepare(ProcessSpec const&) { reset(); }
    void reset() noexcept {
        line = {};
        at = 0;
    }
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
            for (std::uint64_t c = 0; c < 2 && c < context.output.channelCount; ++c) {
                float const in = c < context.input.channelCount ? context.input.channel(c)[i] : 0.0f;
                float const out = line[c][at];
                line[c][at] = in;
                context.output.channel(c)[i] = out;
            }
            at = (at + 1) % delayFrames;
        }
    }
};

inline std::unique_ptr<Engine> delayEngine() {
    ModuleRegistry registry;
    EXPECT_TRUE(registry.add(factoryFor<LatencyDelay>()).empty());
    json session = session::makeDefault();
    session["master"]["limiter"] = false;
    session["tracks"][0]["rig"] = {
        {"nodes", json::array({{{"id", "d"}, {"module", "test.latencydelay"}}})},
        {"connections", {{{"from", "input"}, {"to", "d"}}, {{"from", "d"}, {"to", "output"}}}}};
    session["ui"]["presetName"] = "Crunch";
    auto engine = std::make_unique<Engine>(std::move(registry), EngineOptions{});
    EXPECT_FALSE(engine->load(session));
    return engine;
}

/// A ramp that never repeats within a test and differs per channel: input frame n
/// (counted over the whole test) on channel c.
inline float rampAt(std::uint64_t n, std::uint64_t c) {
    return static_cast<float>((n % 1'000'000) + 1) * (c == 0 ? 1e-6f : -1e-6f);
}

/// Drives the engine as the sound card would, and logs by tap frame what reached the tap.
struct Player {
    Engine& engine;
    std::uint64_t inputs = 2;
    std::function<float(std::uint64_t, std::uint64_t)> signal = rampAt;
    std::uint64_t played = 0;                 ///< input frames over the whole test
    std::array<std::vector<float>, 2> dry{};  ///< by tap frame of the current ring
    std::array<std::vector<float>, 2> output{};

    void start() { engine.prepare(testRate, pieceFrames, inputs, 2); }

    /// Plays `frames` in pieces of at most `piece` frames.
    void play(std::uint64_t frames, std::uint64_t piece = pieceFrames) {
        AudioBuffer in(inputs, piece);
        AudioBuffer out(2, piece);
        for (std::uint64_t done = 0; done < frames;) {
            std::uint64_t const n = std::min(piece, frames - done);
            for (std::uint64_t c = 0; c < inputs; ++c)
                for (std::uint64_t i = 0; i < n; ++i) in.channel(c)[i] = signal(played + i, c);
            {
                test::AudioThreadScope audio("Engine::process with the recorder running");
                engine.process(ConstAudioBlock(in.block()).subBlock(0, n), out.block().subBlock(0, n), {}, nullptr);
            }
            std::uint64_t const end = engine.recordTap().view().position;
            for (std::uint64_t c = 0; c < 2; ++c) {
                dry[c].resize(std::max<std::size_t>(dry[c].size(), end));
                output[c].resize(std::max<std::size_t>(output[c].size(), end));
                for (std::uint64_t i = 0; i < n; ++i) {
                    dry[c][end - n + i] = c < inputs ? in.channel(c)[i] : 0.0f;
                    output[c][end - n + i] = out.channel(c)[i];
                }
            }
            played += n;
            done += n;
        }
    }

    std::uint64_t position() const { return engine.recordTap().view().position; }
};

/// A float WAV file as the recorder writes it, checked against its own header.
struct WavFile {
    unsigned channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t riffSize = 0;
    std::uint32_t dataSize = 0;
    std::uint64_t fileSize = 0;
    std::vector<std::vector<float>> samples;  ///< by channel

    std::uint64_t frames() const { return samples.empty() ? 0 : samples[0].size(); }
};

inline std::optional<WavFile> readWavFile(std::filesystem::path const& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::vector<char> const bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (bytes.size() < 44) return std::nullopt;
    auto const u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto const u16 = [&](std::size_t at) {
        std::uint16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    WavFile wav;
    wav.channels = u16(22);
    wav.rate = u32(24);
    wav.riffSize = u32(4);
    wav.dataSize = u32(40);
    wav.fileSize = bytes.size();
    if (u16(20) != 3 || wav.channels == 0) return std::nullopt;
    std::uint64_t const frames = (bytes.size() - 44) / (4 * wav.channels);
    wav.samples.assign(wav.channels, std::vector<float>(frames));
    for (std::uint64_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < wav.channels; ++c)
            std::memcpy(&wav.samples[c][i], bytes.data() + 44 + (i * wav.channels + c) * 4, 4);
    return wav;
}

/// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
        std::make_shared<std::chrono::steady_clock::time_point>();
    std::function<std::chrono::steady_clock::time_point()> function() const {
        return [at = at] { return *at; };
    }
    void advance(std::chrono::nanoseconds by) const { *at += by; }
};

/// What every recorder test starts from: a temporary data root, the delay engine and
/// options without a writer thread, with the catcher off and the manual clock.
struct Rig {
    test::TempFolder root;
    std::unique_ptr<Engine> engine = delayEngine();
    Player player{.engine = *engine};
    ManualClock clock;
    record::RecorderOptions options = defaults();

    record::RecorderOptions defaults() const {
        record::RecorderOptions made;
        made.folder = root / "Takes";
        made.threaded = false;
        made.catcher = {.on = false, .seconds = 60.0};
        made.seams.now = clock.function();
        return made;
    }

    std::filesystem::path takeFile(std::string const& id, char const* name) const {
        return root / "Takes" / id / name;
    }
};

}  // namespace kv::recordtest
