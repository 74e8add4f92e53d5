/*
 * Takes requests by name, finds the handler in a table and answers with JSON. The entry is handle:
 * it lets only engine.connect through until a connect has succeeded, then passes names to route,
 * which looks them up in requestTable. Handlers are endpoint members or short lambdas, some of
 * which only refuse what a host would have to serve. A successful connect also sets the sent
 * members to the engine's state at that moment. Standard exceptions become failure answers in
 * handle, so a handler may throw on badly typed params.
 */
#include "kv/protocol/BridgeEndpoint.h"

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "Arguments.h"
#include "kv/base/EngineVersion.h"
#include "kv/base/JsonRead.h"
#include "kv/drums/DrumKit.h"
#include "kv/practice/Sources.h"
#include "kv/preset/Preset.h"
#include "kv/protocol/RequestTable.h"
#include "kv/protocol/Requests.h"

namespace kv {

using protocol::answer;
using protocol::failure;
using protocol::detail::hasMember;

namespace {

// With no user library the path stays empty; joining "feed" to an empty path would give a relative
// folder in the working directory.
std::filesystem::path feedFolder(Engine& engine) {
    std::filesystem::path const library = engine.assets().locations().userLibrary;
    return library.empty() ? std::filesystem::path() : library / "feed";
}

}  // namespace

// Built once, by the first call, and shared by all endpoints from then on; the language guards a
// local static against threads that race to build it. Handlers therefore get the endpoint as their
// first argument and must not capture one.
protocol::RequestTable<BridgeEndpoint::Handler> const& BridgeEndpoint::requestTable() {
    using protocol::Role;
    static protocol::RequestTable<Handler> const table = [] {
        namespace names = protocol::requests;
        protocol::RequestTable<Handler> t("the engine");
        // A host that serves these answers them before the endpoint sees them.
        using list = std::initializer_list<std::string_view>;
        // Binds the names to a handler that answers with a fixed failure. The handler keeps text
        // as a string_view for as long as the table lives, so pass a literal, not a temporary
        // string. The reference to t is used only while the table is being built.
        auto refuse = [&t](auto const& requestNames, std::string_view text) {
            t.bind(
                requestNames,
                [text](BridgeEndpoint&, std::string_view, json const&) { return failure(std::string(text)); },
                Role::standsIn);
        };
        refuse(list{"audio.get", "audio.set"}, "the sound card is the host's to set here");
        refuse(list{"calibration.get", "calibration.start", "calibration.stop", "calibration.finish"},
               "input calibration is the standalone app's");
        refuse(list{"app.licences"}, "the licences are the host's to show");
        refuse(list{"feedback.send"},
               "feedback is sent by the app, the plugin or the web page, not the engine");
        refuse(names::recorderRequests, "the recorder is the standalone app's; in a DAW, the DAW records");
        refuse(names::catcherRequests, "the riff catcher is the standalone app's; in a DAW, the DAW records");
        refuse(names::practiceRequests, "the practice log is the standalone app's");
        refuse(list{"practice.export"},
               "saving the practice log needs the standalone app, which asks where to save it");
        refuse(list{"node.exportAudio"},
               "saving a module's audio needs the app or the plugin, which ask where to save it");
        refuse(names::backingRequests,
               "the backing-track player is the standalone app's; in a DAW, put the track on a track of its "
               "own");
        refuse(names::updateRequests,
               "updates are the standalone app's; a plugin is updated with its installer");
        refuse(names::matchRequests,
               "tone match runs in the app or the plugin; on the command line, 'kv match'");
        // These succeed without doing anything, so a UI that sends them gets no error here.
        t.bind(
            {"app.setMenu", "app.startup"},
            [](BridgeEndpoint&, std::string_view, json const&) { return answer(json::object()); },
            Role::standsIn);

        // Adapts a member that needs only the params to the handler signature and drops the
        // request name; named, below, passes the name on, for members bound to several requests.
        auto call = [](json (BridgeEndpoint::*member)(json const&)) {
            return [member](BridgeEndpoint& self, std::string_view, json const& params) {
                return (self.*member)(params);
            };
        };
        auto named = [](json (BridgeEndpoint::*member)(std::string_view, json const&)) {
            return [member](BridgeEndpoint& self, std::string_view name, json const& params) {
                return (self.*member)(name, params);
            };
        };
        t.bind("engine.connect", call(&BridgeEndpoint::connect));
        t.bind("session.dispatch", call(&BridgeEndpoint::dispatch));
        t.bind("session.snapshot", [](BridgeEndpoint& self, std::string_view, json const&) {
            return answer(self.sessionState());
        });
        t.bind("preset.load", call(&BridgeEndpoint::loadPreset));
        t.bind("preset.make", call(&BridgeEndpoint::makePreset));
        t.bind("preset.list", call(&BridgeEndpoint::listPresets));
        t.bind("preset.open", call(&BridgeEndpoint::openPreset));
        t.bind("preset.save", call(&BridgeEndpoint::savePreset));
        t.bind("preset.remove", call(&BridgeEndpoint::removePreset));
        t.bind(names::setlistRequests, named(&BridgeEndpoint::setlistRequest));
        t.bind(names::presetExtraRequests, named(&BridgeEndpoint::presetExtraRequest));
        t.bind("modules.list", [](BridgeEndpoint& self, std::string_view, json const&) {
            return answer(json::object({{"modules", self.engine.modules().manifests()}}));
        });
        t.bind("midi.learn", call(&BridgeEndpoint::midiLearn));
        t.bind({"recovery.get", "recovery.restore", "recovery.discard"},
               [](BridgeEndpoint& self, std::string_view name, json const&) {
                   return self.recoveryRequest(name);
               });
        t.bind("telemetry.watch", call(&BridgeEndpoint::watch));
        t.bind("diagnostics.report", call(&BridgeEndpoint::report));
        t.bind("diagnostics.log", call(&BridgeEndpoint::logFromUi));
        t.bind("assets.list", call(&BridgeEndpoint::listAssets));
        t.bind("assets.import", call(&BridgeEndpoint::importAsset));
        t.bind("tuner.drone", call(&BridgeEndpoint::drone));
        t.bind("ear.play", call(&BridgeEndpoint::playNotes));
        t.bind("pack.list",
               [](BridgeEndpoint& self, std::string_view, json const&) { return self.listPacks(); });
        t.bind("pack.install", call(&BridgeEndpoint::installPack));
        // The host's session fetches with its own workers; the endpoint answers the rest.
        t.bind({"feed.get", "feed.setUrl"}, named(&BridgeEndpoint::feedRequest));
        t.bind({"feed.refresh", "feed.install"}, named(&BridgeEndpoint::feedRequest), Role::standsIn);
        return t;
    }();
    return table;
}

// The subscription's callback holds this, so the endpoint must stay at one address while
// subscribed. Members are initialized in the order the class declares them, not the order written
// here. The feed folder is worked out once, from the library location at construction.
BridgeEndpoint::BridgeEndpoint(Engine& engine_, HostInfoSource hostInfo_, Emit emit_)
    : engine(engine_),
      hostInfo(std::move(hostInfo_)),
      emit(std::move(emit_)),
      subscription(engine_.session().subscribe([this](Change const& change) { onChange(change); })),
      feed(feedFolder(engine_)) {}

// Resets what the endpoint may have left running in the engine, which it does not own. Meters and
// tuner mute come first, because the early return skips the rest when the engine has no sources or
// they are not a practice::Sources. A drone or phrase whose started flag is not set is left as it
// is.
BridgeEndpoint::~BridgeEndpoint() {
    engine.unwatchMeters();
    engine.setTunerMute(false);
    auto* sources = dynamic_cast<practice::Sources*>(engine.practiceSources());
    if (sources == nullptr) return;
    if (droneStarted) {
        dsp::Drone::Settings silence;
        silence.time = 4.0f;
        sources->drone().set(silence);
    }
    if (phraseStarted) sources->notes().play(dsp::NotePlayer::Phrase{});
}

// The connect request is handled ahead of the connected check, since it is the call that sets the
// flag. Exceptions not derived from std::exception pass through to the caller.
json BridgeEndpoint::handle(std::string_view name, json const& params) {
    try {
        if (name == "engine.connect") return connect(params);
        if (!connected) return failure("not connected: send 'engine.connect' first");
        return route(name, params);
    } catch (std::exception const& error) {
        return failure(std::string("the engine failed: ") + error.what());
    }
}

json BridgeEndpoint::route(std::string_view name, json const& params) {
    Handler const* handler = requestTable().find(name);
    if (handler == nullptr) return failure(protocol::unknownRequest(name));
    return (*handler)(*this, name, params);
}

// May be sent again on a live connection. A refused version returns before any state changes, so
// an earlier connection stays as it was.
json BridgeEndpoint::connect(json const& params) {
    // Stays -1 when params are no object or lack the member, and the refusal then names protocol
    // -1. A version given as text throws in get instead, and handle answers that.
    std::int64_t version = -1;
    if (params.is_object()) {
        auto const member = params.find("protocolVersion");
        if (member != params.end()) version = member->get<std::int64_t>();
    }
    if (version != protocol::version)
        return failure("the UI speaks protocol " + std::to_string(version) + " but the engine speaks " +
                       std::to_string(protocol::version));
    connected = true;
    sentValues.clear();
    // Kept and sent from the same call, so the remembered problems and those in the reply can't
    // differ.
    sentProblems = problems();
    sentInputChannels = engine.hostInputCount();
    sentPacksGeneration = engine.packReloadCount();
    sentSetlistRevision = engine.setlistRevisionNumber();
    AssetLocations const locations = engine.assets().locations();
    engine.presets().refresh(locations);
    engine.setlists().refresh(locations);
    engine.modulePresets().refresh(locations);
    json value = json::object();
    value["hello"] = hello();
    value["modules"] = engine.modules().manifests();
    value["session"] = sessionState();
    value["problems"] = sentProblems;
    return answer(std::move(value));
}

// Describes the host and engine to the UI as part of the connect reply. The host facts are asked
// for again on each call; the kits and groups come from the drums tables.
json BridgeEndpoint::hello() const {
    HostInfo const info = hostInfo();
    json kits = json::array();
    for (drums::KitInfo const& kit : drums::kits)
        kits.push_back(json{{"id", kit.id}, {"name", kit.name}, {"description", kit.description}});
    json groups = json::array();
    for (drums::DrumGroupInfo const& group : drums::drumGroups)
        groups.push_back(json{{"id", group.id}, {"name", group.name}});
    json record = json::object();
    record["protocolVersion"] = protocol::version;
    record["engineVersion"] = engineVersionString();
    record["host"] = info.host;
    record["format"] = info.format;
    record["sampleRate"] = info.sampleRate;
    record["blockSize"] = info.blockSize;
    record["inputChannels"] = engine.hostInputCount();
    record["maxTracks"] = static_cast<std::uint64_t>(engine.trackSlots().size());
    record["capabilities"] = info.capabilities;
    record["drums"] = json{{"kits", std::move(kits)}, {"groups", std::move(groups)}};
    return record;
}

// A null target is passed on to the engine; only a missing member is refused here. The hasMember
// test also proves that params is an object holding the key, so the at below can't throw.
json BridgeEndpoint::midiLearn(json const& params) {
    if (!hasMember(params, "target")) return failure("'midi.learn' needs a 'target' (or null)");
    if (std::optional<std::string> complaint = engine.learnMidi(params.at("target")))
        return failure(*complaint);
    return answer(json::object());
}

// Serves three names, and the last has no test of its own: whatever is neither get nor restore
// discards the offer. Give a new recovery request its own branch above that, or it would throw the
// recovery away.
json BridgeEndpoint::recoveryRequest(std::string_view name) {
    if (name == "recovery.get") {
        Engine::Recovery const* offer = engine.recovery();
        if (offer == nullptr) return answer(json::object({{"recovery", nullptr}}));
        // A preset that is no object, or has no meta, is read as an empty meta object, so the
        // offer is still answered with its savedAt.
        json const* meta = offer->preset.is_object() ? jsonRead::find(offer->preset, "meta") : nullptr;
        preset::Meta const read = preset::metaFromJson(meta != nullptr ? *meta : json::object());
        return answer(json::object({{"recovery", {{"savedAt", offer->savedAt}, {"name", read.name}}}}));
    }
    if (name == "recovery.restore") {
        if (std::optional<Error> error = engine.restoreRecovery()) return failure(error->message);
        return answer(json::object({{"notes", json::array()}}));
    }
    engine.discardRecovery();
    return answer(json::object());
}

}  // namespace kv
