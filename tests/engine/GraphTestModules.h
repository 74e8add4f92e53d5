#pragma once

// Small modules for the graph and engine tests, each the least that makes a routing,
// latency, tail or hand-over behaviour visible in the output. Their process and reset
// paths allocate nothing, so every test can run them under the allocation guard.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/engine/Rig.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::test::graph {

/// The body of a test module that only declares slots and parameters: it loads nothing
/// and leaves its buffers as they are. The module adds its own static `info`.
template <typename P>
struct InertModule {
    using Params = P;
    struct Loaded {};
    Params params;
    static std::unique_ptr<Loaded> load(kv::AssetContext<Params> const&) { return nullptr; }
    void use(std::uint64_t, Loaded*) noexcept {}
    void prepare(kv::ProcessSpec const&) {}
    void process(kv::ProcessContext&) noexcept {}
    void reset() noexcept {}
};

/// No parameters.
struct NoParams {};

/// Counts live instances of the test modules and frees made on an audio thread.
struct Lifetimes {
    static inline std::atomic<std::int64_t> live{0};
    static inline std::atomic<std::int64_t> freedOnAudioThread{0};
};

/// Base of every test module: counts its life and flags a free on an audio thread.
struct Counted {
    Counted() { Lifetimes::live.fetch_add(1); }
    Counted(Counted const&) = delete;
    ~Counted() {
        Lifetimes::live.fetch_sub(1);
        if (inAudioThreadScope()) Lifetimes::freedOnAudioThread.fetch_add(1);
    }
};

/// Stereo: every channel times "gain"; "tap" is a momentary button for the press tests.
struct Gain {
    static inline ModuleInfo const info{.id = "test.gain", .name = "Gain", .category = "utility"};
    struct Params {
        FloatParam gain{{.id = "gain", .name = "Gain", .max = 8, .defaultValue = 1}};
        TriggerParam tap{{.id = "tap", .name = "Tap"}};
    };
    Params params;
    Counted counted;
    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept {
        float const g = params.gain.get();
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i)
                context.output.channel(c)[i] = context.input.channel(c)[i] * g;
    }
    void reset() noexcept {}
};

/// Mono in and out, times "gain": hears a stereo source as its average.
struct Mono {
    static inline ModuleInfo const info{
        .id = "test.mono", .name = "Mono", .category = "utility", .inputChannels = 1, .outputChannels = 1};
    struct Params {
        FloatParam gain{{.id = "gain", .name = "Gain", .max = 8, .defaultValue = 1}};
    };
    Params params;
    Counted counted;
    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i)
            context.output.channel(0)[i] = context.input.channel(0)[i] * params.gain.get();
    }
    void reset() noexcept {}
};

/// A pure delay of Frames samples that says so through its latency.
template <std::uint64_t Frames>
struct Latency {
    static inline ModuleInfo const info{
        .id = Frames == 64 ? "test.latency" : "test.latency.short", .name = "Latency", .category = "delay"};
    struct Params {};
    Params params;
    Counted counted;
    AudioBuffer line;
    std::uint64_t position = 0;
    std::uint64_t latencySamples() const noexcept { return Frames; }
    void prepare(ProcessSpec const& spec) { line.setSize(spec.inputChannels, Frames); }
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
            for (std::uint64_t c = 0; c < context.output.channelCount; ++c) {
                float const in = context.input.channel(c)[i];
                context.output.channel(c)[i] = line.channel(c)[position];
                line.channel(c)[position] = in;
            }
            position = (position + 1) % Frames;
        }
    }
    void reset() noexcept {
        for (std::uint64_t c = 0; c < line.channelCount(); ++c) std::fill_n(line.channel(c), Frames, 0.0f);
        position = 0;
    }
};

/// Rings like a reverb: y = x + decay × y'. Its tail is the "tail" parameter in seconds;
/// with decay 1 it holds its level for ever.
struct Ring {
    static inline ModuleInfo const info{.id = "test.ring", .name = "Ring", .category = "reverb"};
    struct Params {
        FloatParam decay{{.id = "decay", .name = "Decay", .max = 1, .defaultValue = 0.999f}};
        FloatParam tail{{.id = "tail", .name = "Tail", .max = 60, .defaultValue = 1}};
    };
    Params params;
    Counted counted;
    float held[2] = {0, 0};
    double tailSeconds() const noexcept { return params.tail.get(); }
    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept {
        float const decay = params.decay.get();
        for (std::uint64_t c = 0; c < std::min<std::uint64_t>(context.output.channelCount, 2); ++c)
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
                held[c] = context.input.channel(c)[i] + decay * held[c];
                context.output.channel(c)[i] = held[c];
            }
    }
    void reset() noexcept { held[0] = held[1] = 0; }
};

/// One stereo input, two stereo output buses: bus 0 is the input, bus 1 half of it.
struct Split {
    static inline ModuleInfo const info{
        .id = "test.split", .name = "Split", .category = "routing", .outputBuses = 2};
    struct Params {};
    Params params;
    Counted counted;
    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
                float const in = context.input.channel(c)[i];
                context.output.channel(c)[i] = in;
                context.output.channel(c + 2)[i] = in * 0.5f;
            }
    }
    void reset() noexcept {}
};

/// Two stereo input buses into one stereo output: bus 0 + 10 × bus 1, so the output
/// shows which bus each signal arrived on.
struct Mix {
    static inline ModuleInfo const info{
        .id = "test.mix", .name = "Mix", .category = "routing", .inputBuses = 2};
    struct Params {};
    Params params;
    Counted counted;
    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i)
                context.output.channel(c)[i] =
                    context.input.channel(c)[i] + 10.0f * context.input.channel(c + 2)[i];
    }
    void reset() noexcept {}
};

/// Ignores its input and writes how many frames it has run since its last reset: its
/// output shows whether its state survived a recompile.
struct Count {
    static inline ModuleInfo const info{.id = "test.count", .name = "Count", .category = "utility"};
    struct Params {};
    Params params;
    Counted counted;
    std::uint64_t frames = 0;
    void prepare(ProcessSpec const&) { frames = 0; }
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
            for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
                context.output.channel(c)[i] = static_cast<float>(frames);
            ++frames;
        }
    }
    void reset() noexcept { frames = 0; }
};

/// An instrument: no input; an impulse of the velocity / 127 at every note-on.
struct Notes {
    static inline ModuleInfo const info{
        .id = "test.notes", .name = "Notes", .category = "instrument", .inputChannels = 0, .midiInput = true};
    struct Params {};
    Params params;
    Counted counted;
    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            std::fill_n(context.output.channel(c), context.output.frameCount, 0.0f);
        for (MidiEvent const& event : context.events)
            if (event.isNoteOn() && event.frameOffset < context.output.frameCount)
                for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
                    context.output.channel(c)[event.frameOffset] = event.data2 / 127.0f;
    }
    void reset() noexcept {}
};

/// An instrument that writes the block's clock: channel 0 the sample position of each
/// frame, channel 1 the beat position at the block start.
struct Clock {
    static inline ModuleInfo const info{
        .id = "test.clock", .name = "Clock", .category = "utility", .inputChannels = 0};
    struct Params {};
    Params params;
    Counted counted;
    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
            context.output.channel(0)[i] = static_cast<float>(context.transport.samplePosition) + i;
            context.output.channel(1)[i] = static_cast<float>(context.transport.beatPosition);
        }
    }
    void reset() noexcept {}
};

/// A registry of the test modules above.
inline ModuleRegistry registry() {
    ModuleRegistry result;
    auto add = [&result](ModuleFactory factory) {
        std::vector<std::string> const problems = result.add(std::move(factory));
        EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
    };
    add(factoryFor<Gain>());
    add(factoryFor<Mono>());
    add(factoryFor<Latency<64>>());
    add(factoryFor<Latency<16>>());
    add(factoryFor<Ring>());
    add(factoryFor<Split>());
    add(factoryFor<Mix>());
    add(factoryFor<Count>());
    add(factoryFor<Notes>());
    add(factoryFor<Clock>());
    return result;
}

/// A rig from JSON text, which must read without problems.
inline Rig rig(std::string_view text) {
    std::vector<std::string> problems;
    Rig result = rigFromJson(json::parse(text), problems);
    EXPECT_TRUE(problems.empty());
    return result;
}

/// A chain input -> ids... -> output of the given modules, params as JSON object text.
struct ChainNode {
    std::string id;
    std::string module;
    json params = json::object();
};
/// The same chain as rig JSON, as a session holds it.
inline json chainJson(std::vector<ChainNode> const& nodes) {
    json nodeList = json::array();
    json connections = json::array();
    std::string previous = "input";
    for (ChainNode const& node : nodes) {
        nodeList.push_back({{"id", node.id}, {"module", node.module}, {"params", node.params}});
        connections.push_back({{"from", previous}, {"to", node.id}});
        previous = node.id;
    }
    connections.push_back({{"from", previous}, {"to", "output"}});
    return {{"nodes", nodeList}, {"connections", connections}};
}
inline Rig chain(std::vector<ChainNode> const& nodes) {
    std::vector<std::string> problems;
    return rigFromJson(chainJson(nodes), problems);
}

/// A stereo buffer of `frames` frames with both channels set by f(frame).
template <typename F>
AudioBuffer signal(std::uint64_t frames, F f, std::uint64_t channels = 2) {
    AudioBuffer buffer(channels, frames);
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t i = 0; i < frames; ++i) buffer.channel(c)[i] = f(c, i);
    return buffer;
}

}  // namespace kv::test::graph
