/*
 * Small builders that a test puts together: pedalTrack() and sessionOf() make the session,
 * engineFor() gives an engine playing it, the MIDI helpers make events for runBlock(), and
 * paramValue() reads what a parameter came to. The JSON helpers at the end write the mappings,
 * which find their target by the track id and the node ids "g" and "p" that pedalTrack() sets. An
 * engine keeps its state from one runBlock() call to the next, so the order of the calls matters.
 */
#pragma once

// An engine of gain tracks for the host-parameter, MIDI-mapping and MIDI-learn tests,
// and the MIDI events they send. Blocks run under the allocation guard.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

namespace kv::test::control {

/// A knob from 0 to 1 and a button that a command presses ("looper.record"), so command
/// mappings find a live module without a real looper.
struct Pedal {
    // Stands before info because the initialiser of info reads it. The last string matches the id
    // of the trigger parameter below, which the command presses.
    static inline std::array<ModuleCommand, 1> const commandList{{{"looper.record", "Record", "record"}}};
    static inline ModuleInfo const info{
        .id = "test.pedal", .name = "Pedal", .category = "utility", .commandList = commandList};
    struct Params {
        FloatParam level{{.id = "level", .name = "Level", .defaultValue = 0.5f}};
        TriggerParam record{{.id = "record", .name = "Record"}};
    };
    Params params;
    void prepare(ProcessSpec const&) {}
    // Passes the input on unchanged, so the pedal does not alter the level a test measures. It
    // loops over the output's channels and frames, so the input must have at least as many.
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i)
                context.output.channel(c)[i] = context.input.channel(c)[i];
    }
    void reset() noexcept {}
};

inline ModuleRegistry controlRegistry() {
    ModuleRegistry result = graph::registry();
    // add() gives back something empty when it accepts the module.
    EXPECT_TRUE(result.add(factoryFor<Pedal>()).empty());
    return result;
}

/// A track playing "g" (test.gain, gain 0..8) into "p" (test.pedal) to the output.
inline json pedalTrack(std::string const& id) {
    json track = session::makeTrack(id, id);
    track["input"]["channels"] = json::array({0, 1});
    // With the gain at 1 the chain passes its input on as it is, until a test or a mapping moves a
    // parameter.
    track["rig"] = {
        {"nodes", json::array({{{"id", "g"}, {"module", "test.gain"}, {"params", {{"gain", 1.0}}}},
                               {{"id", "p"}, {"module", "test.pedal"}, {"params", json::object()}}})},
        {"connections", json::array({{{"from", "input"}, {"to", "g"}},
                                     {{"from", "g"}, {"to", "p"}},
                                     {{"from", "p"}, {"to", "output"}}})}};
    return track;
}

// Replaces the default session's tracks and leaves its other sections as they are.
inline json sessionOf(std::vector<json> tracks) {
    json session = session::makeDefault();
    session["tracks"] = std::move(tracks);
    return session;
}

struct EngineSetup {
    EngineOptions options = [] {
        EngineOptions o;
        o.validate = false;
        return o;
    }();
};

/// A prepared engine (48 kHz, blocks of 64) playing `session` from its first sample,
/// with its maps published.
inline std::unique_ptr<Engine> engineFor(json const& session, EngineOptions options = EngineSetup{}.options) {
    auto engine = std::make_unique<Engine>(controlRegistry(), std::move(options));
    // load() gives a result that counts as false when it succeeds.
    EXPECT_FALSE(engine->load(session));
    engine->prepare(48000.0, 64, 2, 2);
    engine->startFresh();
    engine->update();
    return engine;
}

// Channels count from 1 here, while the status byte counts from 0: channel 1 gives 0xB0 and
// channel 16 gives 0xBF. The range is not checked, and channel 17 would turn into 0xC0, a program
// change. The last field is the message's length in bytes.
inline MidiEvent cc(int channel, int number, int value) {
    return {0, static_cast<std::uint8_t>(0xB0 + channel - 1), static_cast<std::uint8_t>(number),
            static_cast<std::uint8_t>(value), 3};
}
// Keep the velocity above 0, as MIDI reads a note-on with velocity 0 as a note-off.
inline MidiEvent noteOn(int channel, int note, int velocity = 100) {
    return {0, static_cast<std::uint8_t>(0x90 + channel - 1), static_cast<std::uint8_t>(note),
            static_cast<std::uint8_t>(velocity), 3};
}
inline MidiEvent noteOff(int channel, int note) {
    return {0, static_cast<std::uint8_t>(0x80 + channel - 1), static_cast<std::uint8_t>(note), 0, 3};
}
// A program change has a single data byte, hence a length of 2 and an unused zero.
inline MidiEvent program(int channel, int number) {
    return {0, static_cast<std::uint8_t>(0xC0 + channel - 1), static_cast<std::uint8_t>(number), 0, 2};
}

/// One block of `frames` with a constant input of `level` on both channels; gives the output.
inline AudioBuffer runBlock(Engine& engine, std::vector<MidiEvent> const& midi = {},
                            std::uint64_t frames = 64, float level = 0.1f) {
    AudioBuffer in(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(in.channel(c), frames, level);
    AudioBuffer out(2, frames);
    // Opened after both buffers are allocated, so the guard watches the engine's work and not the
    // test's own.
    AudioThreadScope audio("Engine::process");
    engine.process(std::as_const(in).block(), out.block(), midi, nullptr);
    return out;
}

// A missing node or parameter fails the test and gives -1, which lies outside the ranges of the
// gain and the pedal, so it can't pass for a real value.
inline float paramValue(Engine& engine, std::string const& track, std::string const& node,
                        std::string const& param) {
    auto live = engine.instance(track, node);
    EXPECT_TRUE(live);
    if (!live) return -1.0f;
    // "bypass" has an accessor of its own and is not looked up among the module's parameters.
    Param* found = param == "bypass" ? &live->bypassParam() : live->params().find(param);
    EXPECT_NE(found, nullptr);
    return found != nullptr ? found->get() : -1.0f;
}

inline json mapping(json source, json target, json extra = json::object()) {
    json result{{"source", std::move(source)}, {"target", std::move(target)}};
    // Merged last, so a key in extra replaces one of the same name set above.
    result.update(extra);
    return result;
}

// Stores the channel as given; cc() is the one that takes 1 off for the status byte.
inline json ccSource(int channel, int number) {
    return {{"type", "cc"}, {"channel", channel}, {"number", number}};
}
inline json noteSource(int channel, int number) {
    return {{"type", "note"}, {"channel", channel}, {"number", number}};
}
inline json programSource(int channel, int number) {
    return {{"type", "program"}, {"channel", channel}, {"number", number}};
}
inline json paramTarget(std::string const& track, std::string const& node, std::string const& param) {
    return {{"type", "param"}, {"track", track}, {"node", node}, {"param", param}};
}

}  // namespace kv::test::control
