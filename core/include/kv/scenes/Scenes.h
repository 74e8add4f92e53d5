#pragma once

#include "kv/base/JsonFwd.h"

#include <cstddef>
#include <optional>

/// Scenes: snapshots of parameter values and bypass states that a rig carries in its
/// "scenes" list, among which the track's "scene" picks the active one. What plays is
/// the rig with the active scene laid over its nodes; the rig itself stays as edited.
/// These work on the session JSON directly, never fail and never report: whatever has
/// the wrong shape is passed over. Pure functions; main thread.
namespace kv::scenes {

/// The track's active scene: its "scene" (0 unless a non-negative integer), lowered to
/// the last scene; nothing when the rig has no scenes.
std::optional<std::size_t> activeOf(json const& track);

/// A copy of the rig with scene `scene` laid over every node; unchanged when there is
/// no such scene. The copy keeps "scenes" and every other key.
json effectiveRig(json const& rig, std::optional<std::size_t> scene);

/// A copy of node `node` of the rig with the scene laid over it; an empty object when
/// there is no such node.
json effectiveNode(json const& rig, std::optional<std::size_t> scene, std::size_t node);

}  // namespace kv::scenes
