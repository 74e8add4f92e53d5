// Track auto-level: each track whose rig was replaced is measured on the worker pool,
// and the newest measurement of each track becomes a gain correction in the session.

#include "kv/engine/AutoLevel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/Engine.h"
#include "kv/scenes/Scenes.h"

namespace kv {

double autoLevelFor(std::optional<float> loudnessDb) noexcept {
    if (!loudnessDb || std::isnan(*loudnessDb)) return 0.0;
    float const wanted = autoLevelTargetDb - *loudnessDb;
    if (wanted < -autoLevelLimitDb) return -autoLevelLimitDb;
    // Rounded in double so that the session holds 3.4, not the float nearest to it.
    return std::round(static_cast<double>(std::min(wanted, autoLevelLimitDb)) * 10.0) / 10.0;
}

void Engine::requestAllLevels() {
    if (!options.measureLevel) return;
    for (json const& entry : jsonRead::array(document.root(), "tracks"))
        levelRequests.insert(jsonRead::text(entry, "id"));
}

void Engine::level() {
    if (!options.measureLevel) return;

    for (std::string const& id : levelRequests) {
        json const* entry = trackJson(id);
        if (entry == nullptr) continue;
        // The rig exactly as the track plays it: its active scene laid over, no scenes.
        json const* rigMember = jsonRead::find(*entry, "rig");
        json rig =
            scenes::effectiveRig(rigMember != nullptr && rigMember->is_object() ? *rigMember : json::object(),
                                 scenes::activeOf(*entry));
        if (rig.is_object()) rig.erase("scenes");
        std::uint64_t const ticket = ++levelTickets[id];
        // The job holds only its own copies, never the engine: it may run while the
        // engine goes on editing, and may outlive it.
        pool.post([inbox = levelInbox, measure = options.measureLevel, rig = std::move(rig), trackId = id,
                   ticket, modules = registry, locations = assetManager.locations()] {
            std::optional<float> const loudness = measure(rig, modules, locations);
            std::lock_guard const lock(inbox->mutex);
            inbox->results.push_back(Levelled{trackId, ticket, loudness});
        });
    }
    levelRequests.clear();

    std::vector<Levelled> results;
    {
        std::lock_guard const lock(levelInbox->mutex);
        results.swap(levelInbox->results);
    }
    if (results.empty()) return;

    Transaction edit{.label = "Auto level", .operations = {}, .undoable = false};
    json const& list = jsonRead::array(document.root(), "tracks");
    for (Levelled const& result : results) {
        // A track edited again while this job ran has a newer job that will deliver the
        // measurement of the rig it plays now.
        auto const newest = levelTickets.find(result.trackId);
        if (newest == levelTickets.end() || newest->second != result.ticket) continue;
        double const correction = autoLevelFor(result.loudness);
        for (std::size_t i = 0; i < list.size(); ++i) {
            json const& entry = list[i];
            if (!jsonRead::isText(jsonRead::find(entry, "id"), result.trackId)) continue;
            json const* stored = jsonRead::find(entry, "autoLevel");
            double const now = stored != nullptr && stored->is_number() ? stored->get<double>() : 0.0;
            if (now != correction) edit.set("/tracks/" + std::to_string(i) + "/autoLevel", correction);
        }
    }
    // A refused commit drops the results; the tracks keep their former corrections.
    if (!edit.operations.empty()) (void)document.commit(edit);
}

}  // namespace kv
