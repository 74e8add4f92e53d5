#include "kv/protocol/BridgeEndpoint.h"

#include <array>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "Reply.h"
#include "kv/base/EngineVersion.h"
#include "kv/base/JsonRead.h"
#include "kv/drums/DrumKit.h"
#include "kv/practice/Sources.h"
#include "kv/preset/Preset.h"
#include "kv/protocol/Requests.h"

namespace kv {

using protocol::detail::answer;
using protocol::detail::failure;
using protocol::detail::hasMember;

namespace {

/// Where a request name leads: one of the endpoint's handlers, or a fixed refusal.
enum class Handler : std::uint8_t {
    refuse,
    dispatch,
    snapshot,
    presetLoad,
    presetMake,
    presetList,
    presetOpen,
    presetSave,
    presetRemove,
    setlist,
    modulesList,
    midiLearn,
    recovery,
    empty,
    watch,
    report,
    log,
    assetsList,
    assetsImport,
    drone,
    notes,
    presetExtra,
    packList,
    packInstall,
    feed,
};

struct Route {
    Handler handler = Handler::refuse;
    std::string_view refusal;
};

using RouteTable = std::map<std::string_view, Route, std::less<>>;

template <std::size_t count>
void routeAll(RouteTable& table, std::array<std::string_view, count> const& names, Route route) {
    for (std::string_view name : names) table.emplace(name, route);
}

RouteTable makeRoutes() {
    namespace names = protocol::requests;
    RouteTable table;
    auto refuse = [](std::string_view text) { return Route{Handler::refuse, text}; };
    auto to = [](Handler handler) { return Route{handler, {}}; };

    Route const soundCard = refuse("the sound card is the host's to set here");
    Route const calibration = refuse("input calibration is the standalone app's");
    table.emplace("audio.get", soundCard);
    table.emplace("audio.set", soundCard);
    for (std::string_view name :
         {"calibration.get", "calibration.start", "calibration.stop", "calibration.finish"})
        table.emplace(name, calibration);
    table.emplace("app.licences", refuse("the licences are the host's to show"));
    table.emplace("feedback.send",
                  refuse("feedback is sent by the app, the plugin or the web page, not the engine"));
    routeAll(table, names::recorderRequests,
             refuse("the recorder is the standalone app's; in a DAW, the DAW records"));
    routeAll(table, names::catcherRequests,
             refuse("the riff catcher is the standalone app's; in a DAW, the DAW records"));
    routeAll(table, names::practiceRequests, refuse("the practice log is the standalone app's"));
    table.emplace("practice.export",
                  refuse("saving the practice log needs the standalone app, which asks where to save it"));
    table.emplace("node.exportAudio",
                  refuse("saving a module's audio needs the app or the plugin, which ask where to save it"));
    routeAll(
        table, names::backingRequests,
        refuse("the backing-track player is the standalone app's; in a DAW, put the track on a track of its "
               "own"));
    routeAll(table, names::updateRequests,
             refuse("updates are the standalone app's; a plugin is updated with its installer"));
    routeAll(table, names::matchRequests,
             refuse("tone match runs in the app or the plugin; on the command line, 'kv match'"));

    table.emplace("session.dispatch", to(Handler::dispatch));
    table.emplace("session.snapshot", to(Handler::snapshot));
    table.emplace("preset.load", to(Handler::presetLoad));
    table.emplace("preset.make", to(Handler::presetMake));
    table.emplace("preset.list", to(Handler::presetList));
    table.emplace("preset.open", to(Handler::presetOpen));
    table.emplace("preset.save", to(Handler::presetSave));
    table.emplace("preset.remove", to(Handler::presetRemove));
    routeAll(table, names::setlistRequests, to(Handler::setlist));
    table.emplace("modules.list", to(Handler::modulesList));
    table.emplace("midi.learn", to(Handler::midiLearn));
    for (std::string_view name : {"recovery.get", "recovery.restore", "recovery.discard"})
        table.emplace(name, to(Handler::recovery));
    table.emplace("app.setMenu", to(Handler::empty));
    table.emplace("app.startup", to(Handler::empty));

    table.emplace("telemetry.watch", to(Handler::watch));
    table.emplace("diagnostics.report", to(Handler::report));
    table.emplace("diagnostics.log", to(Handler::log));
    table.emplace("assets.list", to(Handler::assetsList));
    table.emplace("assets.import", to(Handler::assetsImport));
    table.emplace("tuner.drone", to(Handler::drone));
    table.emplace("ear.play", to(Handler::notes));
    table.emplace("pack.list", to(Handler::packList));
    table.emplace("pack.install", to(Handler::packInstall));
    for (std::string_view name : {"feed.get", "feed.setUrl", "feed.refresh", "feed.install"})
        table.emplace(name, to(Handler::feed));
    routeAll(table, names::presetExtraRequests, to(Handler::presetExtra));
    return table;
}

RouteTable const& routes() {
    static RouteTable const table = makeRoutes();
    return table;
}

std::filesystem::path feedFolder(Engine& engine) {
    std::filesystem::path const library = engine.assets().locations().userLibrary;
    return library.empty() ? std::filesystem::path() : library / "feed";
}

}  // namespace

BridgeEndpoint::BridgeEndpoint(Engine& engine_, HostInfoSource hostInfo_, Emit emit_)
    : engine(engine_),
      hostInfo(std::move(hostInfo_)),
      emit(std::move(emit_)),
      subscription(engine_.session().subscribe([this](Change const& change) { onChange(change); })),
      feed(feedFolder(engine_)) {}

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
    auto const found = routes().find(name);
    if (found == routes().end()) return failure("unknown request '" + std::string(name) + "'");
    switch (found->second.handler) {
        case Handler::refuse:
            return failure(std::string(found->second.refusal));
        case Handler::dispatch:
            return dispatch(params);
        case Handler::snapshot:
            return answer(sessionState());
        case Handler::presetLoad:
            return loadPreset(params);
        case Handler::presetMake:
            return makePreset(params);
        case Handler::presetList:
            return listPresets(params);
        case Handler::presetOpen:
            return openPreset(params);
        case Handler::presetSave:
            return savePreset(params);
        case Handler::presetRemove:
            return removePreset(params);
        case Handler::setlist:
            return setlistRequest(name, params);
        case Handler::modulesList:
            return answer(json::object({{"modules", engine.modules().manifests()}}));
        case Handler::midiLearn:
            return midiLearn(params);
        case Handler::recovery:
            return recoveryRequest(name);
        case Handler::empty:
            return answer(json::object());
        case Handler::watch:
            return watch(params);
        case Handler::report:
            return report(params);
        case Handler::log:
            return logFromUi(params);
        case Handler::assetsList:
            return listAssets(params);
        case Handler::assetsImport:
            return importAsset(params);
        case Handler::drone:
            return drone(params);
        case Handler::notes:
            return playNotes(params);
        case Handler::presetExtra:
            return presetExtraRequest(name, params);
        case Handler::packList:
            return listPacks();
        case Handler::packInstall:
            return installPack(params);
        case Handler::feed:
            return feedRequest(name, params);
    }
    return failure("unknown request '" + std::string(name) + "'");
}

json BridgeEndpoint::connect(json const& params) {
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

json BridgeEndpoint::midiLearn(json const& params) {
    if (!hasMember(params, "target")) return failure("'midi.learn' needs a 'target' (or null)");
    if (std::optional<std::string> complaint = engine.learnMidi(params.at("target")))
        return failure(*complaint);
    return answer(json::object());
}

json BridgeEndpoint::recoveryRequest(std::string_view name) {
    if (name == "recovery.get") {
        Engine::Recovery const* offer = engine.recovery();
        if (offer == nullptr) return answer(json::object({{"recovery", nullptr}}));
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
