#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kv/base/Json.h"
#include "kv/document/Document.h"
#include "kv/engine/Engine.h"
#include "kv/feed/Client.h"
#include "kv/feed/Transport.h"
#include "kv/practice/Tuner.h"
#include "kv/protocol/HostInfo.h"
#include "kv/protocol/RequestTable.h"

namespace kv {

/// The engine's side of the protocol the web page speaks: one endpoint serves one engine
/// for one page. Every request gets one reply envelope, {"ok": true, "value": V} or
/// {"ok": false, "error": T}; requests only a host can serve are refused with fixed
/// texts; document changes and engine state the page shows go out as events through the
/// host's emitter. Nothing is served but "engine.connect" until the page has connected,
/// and no event leaves before it.
///
/// Threads: main thread only (requests, the document callback, the pumps, the
/// destructor), except `feed`, which carries its own lock. It shares nothing with the
/// audio thread but what the engine itself publishes.
class BridgeEndpoint {
public:
    using HostInfoSource = std::function<HostInfo()>;
    using Emit = std::function<void(std::string_view event, json const& payload)>;
    /// One bound request: the endpoint, the name as sent and the argument.
    using Handler = std::function<json(BridgeEndpoint&, std::string_view name, json const& params)>;
    /// The host's value of a telemetry topic the engine does not serve; none: unknown.
    using HostTelemetry = std::function<std::optional<json>(std::string_view topic)>;

    /// Subscribes to the engine's session document at once; `emit` must be callable
    /// before the page connects.
    BridgeEndpoint(Engine& engine, HostInfoSource hostInfo, Emit emit);
    /// Stops every measurement the page asked for, lifts the tuner mute and silences the
    /// drone and the phrase it started.
    ~BridgeEndpoint();
    BridgeEndpoint(BridgeEndpoint const&) = delete;
    BridgeEndpoint& operator=(BridgeEndpoint const&) = delete;

    /// Answers one request. Only exceptions not derived from std::exception escape.
    json handle(std::string_view name, json const& params);
    /// Every request the endpoint answers, and the host-only ones it refuses, bound once.
    static protocol::RequestTable<Handler> const& requestTable();
    /// "engine.connect": checks the protocol version and answers hello, modules, session
    /// and problems; may come again at any time (a reloaded page).
    json connect(json const& params);
    bool isConnected() const noexcept { return connected; }

    /// The hello record: versions, the host's information, the engine's input channels
    /// and track limit, the drum kits and groups.
    json hello() const;
    /// Track id to the problem texts of its last rebuild, for tracks that have some.
    json problems() const;
    /// {"revision", "document", "history"}.
    json sessionState() const;
    /// {"canUndo", "canRedo", "undoLabel", "redoLabel"}.
    json history() const;
    /// {"active": null} or {"active": {"path", "step", "problem", "setlist"}}.
    json setlistState() const;

    /// "telemetry.watch": replaces the watched topics and restarts every measurement.
    json watch(json const& params);
    /// Whether the engine itself serves this telemetry topic.
    static bool isTopic(std::string_view topic);
    /// One "telemetry.frame" with every watched topic's value, when connected and
    /// something is watched; what accumulated since the last frame is read and reset.
    void sendTelemetry();
    /// The 14 numbers of the "diag" topic; resets the per-frame callback window.
    json diagValues();
    /// "diagnostics.report": the plain-text report and the log's file.
    json report(json const& params);
    /// "diagnostics.log": one line from the page into the engine's log.
    json logFromUi(json const& params);

    /// The event pump, once per tick: problems, hello, packs, the three libraries and the
    /// playing setlist, each only when it changed, in that order.
    void update();
    /// The document subscriber: one "session.patch" per announced change, once connected.
    void onChange(Change const& change);

    /// Installs what a feed download brought: a preset into the user library's
    /// "Community" folder, a pack (never with native code) through the engine's
    /// installer; the reply envelope of "feed.install".
    json installDownload(feed::Download const& download);
    /// "pack.install" in halves, for a host that lets the install run on the engine's
    /// worker pool (Engine::startInstall): the archive and options the request asks for,
    /// or the refusal to send back as it is ...
    struct PackInstallAsked {
        std::vector<std::byte> archive;
        pack::InstallOptions options;
    };
    [[nodiscard]] std::variant<PackInstallAsked, json> readPackInstall(json const& params) const;
    /// ... and the reply envelope of an install's result, read once the engine reloaded.
    [[nodiscard]] json packInstallReply(pack::Installed installed) const;
    /// "feed.install" in halves, for a host that installs packs on the engine's worker pool:
    /// a preset is saved at once (one small file) and its reply given, a pack is checked
    /// (its id, no native code) and given to install, or refused ...
    [[nodiscard]] std::variant<PackInstallAsked, json> feedInstallAsked(feed::Download download);
    /// ... and the reply envelope once the pack `item` names is installed (or refused).
    [[nodiscard]] json feedPackInstallReply(feed::Item const& item, pack::Installed const& installed);
    /// Writes an exported file into `folder` (made when missing) under the first free name
    /// of base + ending, then base + " (2)" + ending up to " (99)". Each name is claimed
    /// before it is written, so nothing that lies in the folder is ever replaced. The full
    /// path, or "" when every name is taken or the write failed.
    static std::string writeExport(std::filesystem::path const& folder, std::string_view base,
                                   std::string_view ending, std::string_view bytes);

private:
    json dispatch(json const& params);
    json midiLearn(json const& params);
    json recoveryRequest(std::string_view name);

    json loadPreset(json const& params);
    json makePreset(json const& params);
    json listPresets(json const& params);
    json openPreset(json const& params);
    json savePreset(json const& params);
    json removePreset(json const& params);
    /// The preset "preset.make" gives; nothing, with `error` set, when it refuses.
    std::optional<json> madePreset(json const& params, std::string& error) const;

    json setlistRequest(std::string_view name, json const& params);

    json listAssets(json const& params);
    json importAsset(json const& params);
    json drone(json const& params);
    json playNotes(json const& params);

    /// Module presets, rig bundles, preloading and exports: the requests of
    /// protocol::requests::presetExtraRequests.
    json presetExtraRequest(std::string_view name, json const& params);
    json listModulePresets(json const& params);
    json saveModulePreset(std::string const& quoted, json const& params);
    json exportPreset(std::string const& quoted, json const& params);
    json exportBundle(json const& params);
    json importBundle(std::string const& quoted, json const& params);

    json listPacks();
    json installPack(json const& params);
    /// The ids of the registry's module types that belong to the pack, in its order.
    json packModules(std::string_view packId) const;

    /// "feed.get", "feed.setUrl", "feed.refresh" and "feed.install".
    json feedRequest(std::string_view name, json const& params);
    json installFeedPreset(feed::Download const& download);

    json route(std::string_view name, json const& params);

    Engine& engine;
    HostInfoSource hostInfo;
    Emit emit;
    Document::Subscription subscription;
    bool connected = false;
    json sentProblems;
    std::uint64_t sentInputChannels = 0;
    std::uint64_t sentPacksGeneration = 0;
    std::uint64_t sentSetlistRevision = 0;

    // Telemetry and the reference notes.
    std::vector<std::string> topics;
    /// Reused by every node reading so a frame needs no allocation for it.
    std::vector<float> readingScratch;
    /// The values last sent per node topic, after rounding.
    std::map<std::string, std::vector<double>, std::less<>> sentValues;
    std::map<std::string, std::unique_ptr<Tuner>, std::less<>> tuners;
    bool droneStarted = false;
    bool phraseStarted = false;

public:
    /// The host's source of telemetry topics the engine does not serve; the app sets it.
    HostTelemetry hostTelemetry;
    /// The content feed client over the user library's "feed" folder (empty path without
    /// a user library); the host's feed workers use it under its own lock.
    feed::Client feed;
    /// What the endpoint would fetch the feed with itself; nothing fills it.
    feed::Transport transport;
};

}  // namespace kv
