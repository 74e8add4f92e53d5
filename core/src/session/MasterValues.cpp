/*
 * Reads the session's master settings; a missing or wrongly typed member gives unmuted, not
 * bypassed, 0 dB gain or limiter on.
 */
#include "kv/session/MasterValues.h"

#include "SectionReader.h"

namespace kv::session {

MasterValues readMaster(json const& session) {
    detail::SectionReader const master{jsonRead::object(session, "master")};
    return {.mute = master.flag("mute", false),
            .bypass = master.flag("bypass", false),
            .gainDb = master.number("gain").value_or(0.0f),
            .limiter = master.flag("limiter", true)};
}

}  // namespace kv::session
