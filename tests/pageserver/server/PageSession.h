#pragma once

#include <cstddef>

#include "kv/base/JsonFwd.h"

namespace kv::pageserver {

/// The engine's default track limit: a session of more tracks would not load.
inline constexpr unsigned maxTracks = 8;

/// A session preset of `tracks` tracks (1..maxTracks), "Guitar 1" and on, each playing
/// an overdrive into a tube amp: a rig that is busy enough for the page to draw.
json sessionOfTracks(unsigned tracks);

}  // namespace kv::pageserver
