#pragma once

#include "kv/base/JsonFwd.h"

namespace kv::session {

/// The session's "master" section as the engine plays it. A member that is missing or
/// of the wrong type reads as its default.
struct MasterValues {
    bool mute = false;
    bool bypass = false;
    float gainDb = 0.0f;  ///< as stored; NaN reads as 0
    bool limiter = true;
};

/// Reads "master" from the whole session. Pure; never throws for a well-formed JSON value.
MasterValues readMaster(json const& session);

}  // namespace kv::session
