#pragma once

// A connected (or not yet connected) bridge endpoint over an engine with a temporary user
// library of presets and setlists, and a record of the events it emits.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"
#include "kv/setlist/Setlist.h"

namespace kv::test::bridge {

/// One emitted event.
struct Event {
    std::string name;
    json payload;
};

/// A rig that passes the input straight through; `node` adds one node of that module.
inline json wireRig(std::string const& module = {}) {
    json rig = {{"nodes", json::array()},
                {"connections", json::array({json{{"from", "input"}, {"to", "output"}}})}};
    if (!module.empty()) rig["nodes"].push_back(json{{"id", "n"}, {"module", module}});
    return rig;
}

inline json rigPreset(std::string const& name, json rig = wireRig()) {
    return json{{"format", 1}, {"kind", "rig"}, {"meta", {{"name", name}}}, {"rig", std::move(rig)}};
}

/// A one-track session preset whose track is called `trackName`.
inline json sessionPreset(std::string const& name, std::string const& trackName) {
    json session = session::makeDefault();
    session["tracks"][0]["name"] = trackName;
    return json{
        {"format", 1}, {"kind", "session"}, {"meta", {{"name", name}}}, {"session", std::move(session)}};
}

inline setlist::Step stepFor(std::string preset) {
    setlist::Step step;
    step.preset = std::move(preset);
    return step;
}

/// The user library: presets A, B and C; setlists Three (A, B, C) and Missing (A, then a
/// preset that is not there, then B); a file outside the library and a link to it from
/// inside (presets/Out.kvpreset, setlists/Out.kvsetlist).
struct BridgeStage {
    static constexpr char const* three = "setlists/Three.kvsetlist";
    static constexpr char const* missing = "setlists/Missing.kvsetlist";

    TempFolder folder;
    std::filesystem::path user = folder / "user";
    std::filesystem::path outside = folder / "outside";
    std::unique_ptr<Engine> engine;
    std::vector<Event> events;
    std::unique_ptr<BridgeEndpoint> endpoint;

    /// `adjust` may add to the engine's options (a logger, practice sources).
    explicit BridgeStage(bool connect = true, std::function<void(EngineOptions&)> const& adjust = {}) {
        for (char const* name : {"A", "B", "C"})
            writeFile(user / ("presets/" + std::string(name) + ".kvpreset"), rigPreset(name).dump());
        writeSetlist("Three", {stepFor("presets/A.kvpreset"), stepFor("presets/B.kvpreset"),
                               stepFor("presets/C.kvpreset")});
        writeSetlist("Missing", {stepFor("presets/A.kvpreset"), stepFor("presets/Gone.kvpreset"),
                                 stepFor("presets/B.kvpreset")});
        writeFile(outside / "Secret.kvpreset", rigPreset("Secret").dump());
        setlist::Setlist secret;
        secret.name = "Secret";
        writeFile(outside / "Secret.kvsetlist", setlist::toJson(secret).dump());
        std::filesystem::create_symlink(outside / "Secret.kvpreset", user / "presets/Out.kvpreset");
        std::filesystem::create_symlink(outside / "Secret.kvsetlist", user / "setlists/Out.kvsetlist");

        EngineOptions options;
        options.locations.userLibrary = user;
        if (adjust) adjust(options);
        engine = std::make_unique<Engine>(ModuleRegistry::withBuiltIns(), std::move(options));
        endpoint = std::make_unique<BridgeEndpoint>(
            *engine, [] { return hostInfo(); },
            [this](std::string_view name, json const& payload) {
                events.push_back({std::string(name), payload});
            });
        if (connect) {
            json const reply = endpoint->handle("engine.connect", json{{"protocolVersion", 36}});
            EXPECT_EQ(reply["ok"], true) << reply.dump();
            settle();
        }
    }

    static HostInfo hostInfo() {
        HostInfo info;
        info.host = "plugin";
        info.format = "CLAP";
        info.sampleRate = 44100.0;
        info.blockSize = 256;
        info.capabilities = json{{"toneMatch", true}, {"mixer", false}};
        return info;
    }

    void writeSetlist(std::string const& name, std::vector<setlist::Step> steps) const {
        setlist::Setlist list;
        list.name = name;
        list.steps = std::move(steps);
        writeFile(user / ("setlists/" + name + ".kvsetlist"), setlist::toJson(list).dump());
    }

    /// Lets the library rescans finish, runs the tick and the pump, and forgets the events.
    void settle() {
        engine->workerPool().waitIdle();
        engine->update();
        endpoint->update();
        events.clear();
    }

    json call(std::string_view name, json const& params = nullptr) { return endpoint->handle(name, params); }

    /// The reply's value; fails the test when the request failed.
    json value(std::string_view name, json const& params = nullptr) {
        json const reply = call(name, params);
        EXPECT_EQ(reply.value("ok", false), true) << name << ": " << reply.dump();
        return reply.value("value", json());
    }

    /// The reply's error text; empty when it succeeded.
    std::string error(std::string_view name, json const& params = nullptr) {
        json const reply = call(name, params);
        return reply.value("ok", true) ? std::string() : reply.value("error", std::string("(no text)"));
    }

    std::vector<std::string> eventNames() const {
        std::vector<std::string> names;
        for (Event const& event : events) names.push_back(event.name);
        return names;
    }

    json const& session() const { return engine->session().root(); }
    std::uint64_t revision() const { return engine->session().revision(); }
};

}  // namespace kv::test::bridge
