/*
 * Passes each asset reference in a preset through the replace callback and stores the answer in
 * place. References are looked for in the "assets" map of rig nodes and track instruments, and in
 * the "path" of entries in a top-level "assets" list. Parts that are absent or have another shape
 * are skipped without an error, so the same walk serves presets, rigs and sessions.
 */
#include "kv/bundle/RewriteAssets.h"

#include "kv/base/Json.h"

namespace kv::bundle {

namespace {

/// A node's "assets" maps slot names to references; only texts are references.
void rewriteNode(json& node, Replace const& replace) {
    if (!node.is_object()) return;
    auto const assets = node.find("assets");
    if (assets == node.end() || !assets->is_object()) return;
    for (json& value : *assets)
        if (value.is_string()) value = replace(value.get_ref<std::string const&>());
}

void rewriteRig(json& rig, Replace const& replace) {
    if (!rig.is_object()) return;
    auto const nodes = rig.find("nodes");
    if (nodes == rig.end() || !nodes->is_array()) return;
    for (json& node : *nodes) rewriteNode(node, replace);
}

void rewriteTracks(json& session, Replace const& replace) {
    if (!session.is_object()) return;
    auto const tracks = session.find("tracks");
    if (tracks == session.end() || !tracks->is_array()) return;
    for (json& track : *tracks) {
        if (!track.is_object()) continue;
        // The rig must be handled before the input, because a track without an input object moves
        // on to the next track below.
        if (auto const rig = track.find("rig"); rig != track.end()) rewriteRig(*rig, replace);
        auto const input = track.find("input");
        if (input == track.end() || !input->is_object()) continue;
        if (auto const instrument = input->find("instrument"); instrument != input->end())
            rewriteNode(*instrument, replace);
    }
}

}  // namespace

// The places searched don't overlap, so each reference goes through replace once and an answer is
// never looked up again as a reference.
void rewriteAssets(json& preset, Replace const& replace) {
    if (!preset.is_object()) return;
    if (auto const rig = preset.find("rig"); rig != preset.end()) rewriteRig(*rig, replace);
    if (auto const session = preset.find("session"); session != preset.end() && session->is_object())
        rewriteTracks(*session, replace);
    // A bare rig or session document carries its nodes or tracks at the top.
    rewriteRig(preset, replace);
    rewriteTracks(preset, replace);
    // At the top level "assets" is a list, unlike the map in a node, and only the "path" of an
    // entry is a reference. The early return is harmless because the nodes and tracks are already
    // done.
    auto const assets = preset.find("assets");
    if (assets == preset.end() || !assets->is_array()) return;
    for (json& entry : *assets) {
        if (!entry.is_object()) continue;
        auto const path = entry.find("path");
        if (path != entry.end() && path->is_string()) *path = replace(path->get_ref<std::string const&>());
    }
}

}  // namespace kv::bundle
