#pragma once

// A user library of presets and setlists for the engine's setlist playback tests, an
// engine playing from it, and a record of the session edits it makes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlTestSupport.h"
#include "TempFolder.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"
#include "kv/setlist/Setlist.h"

namespace kv::test::stage {

/// One asset slot taking "ir" files: the file a preset names there shows which preset
/// the next-step preload started.
struct StepSlot {
    static constexpr std::string_view kinds[] = {"ir"};
    static constexpr AssetSlot slots[1] = {{.id = "a", .name = "A", .kinds = kinds}};
    static inline ModuleInfo const info{
        .id = "test.stepslot", .name = "Step slot", .category = "utility", .slots = slots};
    struct Params {};
    struct Loaded {};
    Params params;
    static std::unique_ptr<Loaded> load(AssetContext<Params> const&) { return nullptr; }
    void use(std::uint64_t, Loaded*) noexcept {}
    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i)
                context.output.channel(c)[i] = context.input.channel(c)[i];
    }
    void reset() noexcept {}
};

inline ModuleRegistry stageRegistry() {
    ModuleRegistry result = control::controlRegistry();
    EXPECT_TRUE(result.add(factoryFor<StepSlot>()).empty());
    return result;
}

/// A rig of one step slot holding `asset`, with `scenes` empty scenes (none: no list).
inline json slotRig(std::string const& asset, int scenes) {
    json rig = {
        {"nodes", json::array({{{"id", "s"}, {"module", "test.stepslot"}, {"assets", {{"a", asset}}}}})},
        {"connections", json::array({{{"from", "input"}, {"to", "s"}}, {{"from", "s"}, {"to", "output"}}})}};
    if (scenes > 0) rig["scenes"] = json::array();
    for (int i = 0; i < scenes; ++i) rig["scenes"].push_back(json::object());
    return rig;
}

inline setlist::Step stepOf(std::string preset, std::optional<std::int32_t> scene = std::nullopt,
                            std::optional<double> tempo = std::nullopt) {
    setlist::Step step;
    step.preset = std::move(preset);
    step.scene = scene;
    step.tempo = tempo;
    return step;
}

/// The user library: rig presets P0 .. P4 (naming p0.wav .. p4.wav, no scenes), Bare
/// (no scenes), Three and Four (that many scenes), a file that is not JSON (Broken), a
/// preset of a newer format (Newer) and a link out of the library (Out); the setlists
/// Five (P0 .. P4, program changes on), Quiet (P0 .. P2, off) and Empty (no steps).
struct SetlistStage {
    static constexpr char const* five = "setlists/Five.kvsetlist";
    static constexpr char const* quiet = "setlists/Quiet.kvsetlist";
    static constexpr char const* empty = "setlists/Empty.kvsetlist";

    TempFolder folder;
    std::filesystem::path user = folder / "user";  ///< the user library

    SetlistStage() {
        for (int n = 0; n < 5; ++n) {
            std::string const name = "P" + std::to_string(n);
            writePreset(name, slotRig("p" + std::to_string(n) + ".wav", 0));
        }
        writePreset("Bare", slotRig("bare.wav", 0));
        writePreset("Three", slotRig("three.wav", 3));
        writePreset("Four", slotRig("four.wav", 4));
        writeFile(user / "presets/Broken.kvpreset", "not JSON");
        writeFile(user / "presets/Newer.kvpreset", R"({"format": 2})");
        writeFile(
            folder / "outside/Secret.kvpreset",
            json{{"format", 1}, {"kind", "rig"}, {"meta", {{"name", "Secret"}}}, {"rig", slotRig("x", 0)}}
                .dump());
        std::filesystem::create_symlink(folder / "outside/Secret.kvpreset", user / "presets/Out.kvpreset");
        writeSetlist(
            "Five",
            {stepOf("presets/P0.kvpreset"), stepOf("presets/P1.kvpreset"), stepOf("presets/P2.kvpreset"),
             stepOf("presets/P3.kvpreset"), stepOf("presets/P4.kvpreset")},
            true);
        writeSetlist(
            "Quiet",
            {stepOf("presets/P0.kvpreset"), stepOf("presets/P1.kvpreset"), stepOf("presets/P2.kvpreset")},
            false);
        writeSetlist("Empty", {}, false);
    }

    void writePreset(std::string const& name, json rig) const {
        writeFile(
            user / ("presets/" + name + ".kvpreset"),
            json{{"format", 1}, {"kind", "rig"}, {"meta", {{"name", name}}}, {"rig", std::move(rig)}}.dump());
    }

    void writeSetlist(std::string const& name, std::vector<setlist::Step> steps, bool programChange) const {
        setlist::Setlist list;
        list.name = name;
        list.programChange = programChange;
        list.steps = std::move(steps);
        writeFile(user / ("setlists/" + name + ".kvsetlist"), setlist::toJson(list).dump());
    }

    /// One track "a" with a rig of four scenes, the second-last active, and these mappings.
    static json session(json mappings = json::array()) {
        json track = session::makeTrack("a", "A");
        track["input"]["channels"] = json::array({0, 1});
        track["rig"] = slotRig("start.wav", 4);
        track["scene"] = 2;
        json result = session::makeDefault();
        result["tracks"] = json::array({track});
        result["mappings"] = std::move(mappings);
        return result;
    }

    /// An engine playing `session` from this library: prepared (48 kHz, blocks of 64),
    /// from its first sample and with its maps published, unless `prepared` is false.
    std::unique_ptr<Engine> engine(json const& playing = session(), bool prepared = true) const {
        EngineOptions options;
        options.locations.userLibrary = user;
        auto result = std::make_unique<Engine>(stageRegistry(), std::move(options));
        EXPECT_FALSE(result->load(playing));
        if (prepared) {
            result->prepare(48000.0, 64, 2, 2);
            result->startFresh();
            result->update();
        }
        return result;
    }
};

/// The asset paths of the next step's loads the engine keeps.
inline std::vector<std::string> stepPreloads(Engine const& engine) {
    std::vector<std::string> paths;
    for (auto const& load : engine.stepPreloadsHeld()) paths.push_back(load->ref.path);
    return paths;
}

/// The labels of the session's changes since it was made.
class EditLog {
public:
    explicit EditLog(Engine& engine)
        : subscription(
              engine.session().subscribe([this](Change const& change) { list.emplace_back(change.label); })) {
    }
    EditLog(EditLog const&) = delete;
    EditLog& operator=(EditLog const&) = delete;
    std::vector<std::string> const& labels() const { return list; }

private:
    std::vector<std::string> list;
    Document::Subscription subscription;
};

/// An error's text; empty for none.
inline std::string said(std::optional<Error> const& error) {
    return error ? error->message : std::string();
}

}  // namespace kv::test::stage
