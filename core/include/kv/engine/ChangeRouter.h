#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/base/JsonFwd.h"

namespace kv {

class ControlBindings;
class Engine;
struct EngineOptions;
struct EngineTrack;
struct Change;
struct AssetSlot;
class Param;

/// Sets a parameter from the member of `params` named by its id: a number (as a float),
/// a boolean (1 or 0), else the default; snapped and clamped. A fixed parameter, and a
/// NaN default, change nothing.
void setFromJson(Param& param, json const& params);

/// Brings the running engine in line with its session document. Each change is turned
/// into the least work that applies it (a live parameter write, a strip sync, a value
/// pass, a master sync, or a rebuild on the next tick); the router also does that work:
/// rebuilds, value passes, strip copies and asset syncs. The engine owns it; the router
/// reads the engine's public face (tracks, session, modules, assets, log) and reaches
/// the rest only through the parts the engine lends it. It lives as long as the engine.
/// Main thread only.
class ChangeRouter {
public:
    /// The engine's own parts the router works on beside its public face.
    struct EngineParts {
        EngineOptions const& options;  ///< its logger and level-measuring function
        ControlBindings& bindings;     ///< marked stale, shown host values, pending macros
        std::set<std::string>& levelRequests;
        std::function<void(bool force)> syncTracks;  ///< matches tracks to the session
        std::function<void()> syncMaster;            ///< carries "master" and "transport"
    };

    ChangeRouter(Engine& engine, EngineParts lent) : engine(engine), lent(std::move(lent)) {}
    ChangeRouter(ChangeRouter const&) = delete;
    ChangeRouter& operator=(ChangeRouter const&) = delete;

    /// The document's subscriber. Every path of the change is parsed once; a parameter
    /// or bypass that was set takes its value from the operation itself.
    void route(Change const& change);
    /// Compiles the track's rig (active scene laid over, instrument added) and hands the
    /// graph to its runtime; clears `stale`.
    void rebuild(EngineTrack& track, json const& trackJson);
    /// Re-applies every parameter and bypass of the track's newest graph from its JSON
    /// (active scene laid over); a value missing from a node returns to its default.
    void syncValues(EngineTrack& track, json const& trackJson);
    /// Starts, follows and hands over the loads of the asset slots of the track's newest graph.
    void syncAssets(EngineTrack& track);
    /// Copies a track's mixer-strip values from its session JSON.
    static void syncStrip(EngineTrack& track, json const& trackJson);
    /// The kind a slot loads a path as: the first accepted kind whose extensions hold
    /// the path's (lower-cased) extension, else the slot's first kind, else empty.
    std::string assetKindFor(AssetSlot const& slot, std::string_view path) const;
    std::uint64_t rebuilds() const noexcept { return rebuildCount; }

private:
    void setProblems(EngineTrack& track);
    void logProblems(EngineTrack const& track, std::vector<std::string> const& previous) const;

    Engine& engine;
    EngineParts lent;
    std::uint64_t rebuildCount = 0;
};

}  // namespace kv
