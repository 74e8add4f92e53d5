// The change router's asset sync: each asset slot of a track's newest graph follows
// its session path through the asset manager, and its outcome is handed over once.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/ChangeRouter.h"
#include "kv/engine/Engine.h"
#include "kv/session/TrackEdits.h"

namespace kv {

std::string ChangeRouter::assetKindFor(AssetSlot const& slot, std::string_view path) const {
    return engine.assetKindFor(slot, path);
}

// Builds a fresh list of slot states from the newest graph's nodes, carrying over the state of a
// slot that still exists; slots of nodes that left the graph drop out because only the new list is
// kept. A slot whose load is still running stays unhanded, so a later call has to deliver it. With
// no graph or no session entry the former states stay untouched.
void ChangeRouter::syncAssets(EngineTrack& track) {
    CompiledGraph const* graph = track.runtime.newestGraph();
    json const* entry = engine.trackJson(track.id);
    if (graph == nullptr || entry == nullptr) return;
    // The rig without its scene: scenes carry no assets.
    json const& sessionNodes = jsonRead::array(jsonRead::object(*entry, "rig"), "nodes");
    double const rate = engine.processSpec().sampleRate;

    std::vector<EngineAssetSlot> next;
    for (CompiledGraph::NodeInstance const& node : graph->nodes) {
        ModuleInstance& instance = *node.instance;
        std::span<AssetSlot const> const slots = instance.info().slots;
        if (slots.empty()) {
            instance.collectAssets();
            continue;
        }
        // Stays null when no session node has this id; the node's slots then use their default
        // paths.
        json const* assets = nullptr;
        if (node.id == Engine::instrumentNodeId && track.instrumentAdded) {
            // Only the node that rebuild added plays the instrument's assets; a rig node
            // that carries the same id keeps its own.
            if (json const* instrument = session::instrumentOf(*entry))
                assets = &jsonRead::object(*instrument, "assets");
        } else {
            for (json const& sessionNode : sessionNodes)
                if (jsonRead::isText(jsonRead::find(sessionNode, "id"), node.id)) {
                    assets = &jsonRead::object(sessionNode, "assets");
                    break;
                }
        }

        for (std::uint64_t i = 0; i < slots.size(); ++i) {
            AssetSlot const& slot = slots[i];
            std::string wanted(slot.defaultPath);
            // Only a non-empty string replaces the default path; a missing, empty or non-text
            // member leaves it in place.
            if (json const* member = assets != nullptr ? jsonRead::find(*assets, slot.id) : nullptr;
                member != nullptr && member->is_string() && !member->get_ref<std::string const&>().empty())
                wanted = member->get<std::string>();

            EngineAssetSlot state;
            std::shared_ptr<AssetLoad> interim;
            auto const same =
                std::find_if(track.assetSlots.begin(), track.assetSlots.end(), [&](auto const& s) {
                    return s.nodeId == node.id && s.moduleId == node.module && s.slotIndex == i;
                });
            if (same != track.assetSlots.end()) {
                state = *same;
            } else {
                // A ready asset of an accepted kind bridges the gap while the new load runs.
                for (EngineAssetSlot const& other : track.assetSlots) {
                    // The module is not compared: a state of the same module would have been found
                    // above, so a match here comes from the module this node held before.
                    if (other.nodeId != node.id || other.slotIndex != i || !other.load) continue;
                    if (other.load->state() != AssetStatus::ready || other.sampleRate != rate) continue;
                    if (std::find(slot.kinds.begin(), slot.kinds.end(), other.kind) == slot.kinds.end())
                        continue;
                    interim = other.load;
                    break;
                }
            }
            state.nodeId = node.id;
            state.moduleId = node.module;
            state.slotIndex = i;
            // The rate counts as much as the path, since a load is made for one rate: going from
            // 44100 to 48000 loads the same path again. Until that load ends, the instance keeps
            // what it was last given.
            if (state.path != wanted || state.sampleRate != rate) {
                state.path = wanted;
                state.sampleRate = rate;
                state.handed = false;
                state.message.clear();
                state.load.reset();
                state.kind = wanted.empty() ? std::string() : assetKindFor(slot, wanted);
                if (!wanted.empty()) state.load = engine.assets().load(AssetRef{state.kind, wanted, {}}, rate);
            }
            // A rebuild can put a new instance under the same node id. The finished load is kept,
            // but its asset must be handed to that instance as well; an expired pointer locks to
            // null and so also counts as different.
            if (state.instance.lock() != node.instance) state.handed = false;
            bool const loading = state.load && state.load->state() == AssetStatus::loading;
            // The slot is not marked as handed here, so the asset it really wants still replaces
            // this one once loaded.
            if (!state.handed && interim && loading) instance.setAsset(i, interim->asset);
            // An empty path has no load and a failed one has no asset: both hand over null, but
            // only the failure leaves a message. The message travels with the carried state, so
            // the problem stays listed on later passes that hand nothing over.
            if (!state.handed && !loading) {
                bool const ready = state.load && state.load->state() == AssetStatus::ready;
                instance.setAsset(i, ready ? state.load->asset : nullptr);
                state.handed = true;
                state.instance = node.instance;
                if (!state.load || ready)
                    state.message.clear();
                else
                    state.message =
                        "node '" + node.id + "', " + std::string(slot.name) + ": " + state.load->message;
            }
            next.push_back(std::move(state));
        }
        instance.collectAssets();
    }
    // Must come before setProblems, which collects the messages from track.assetSlots.
    track.assetSlots = std::move(next);
    setProblems(track);
}

}  // namespace kv
