/*
 * Builds a preset from the default session by replacing its tracks with numbered ones, each wired
 * from input through drive and amp to output.
 */
#include "PageSession.h"

#include <string>

#include "kv/base/Json.h"
#include "kv/session/Session.h"

namespace kv::pageserver {

json sessionOfTracks(unsigned tracks) {
    json session = session::makeDefault();
    // Drops the default's own tracks; an explicit array also keeps the value a list, not null,
    // when `tracks` is 0.
    session["tracks"] = json::array();
    for (unsigned i = 1; i <= tracks; ++i) {
        std::string const number = std::to_string(i);
        json track = session::makeTrack("track-" + number, "Guitar " + number);
        // The connections refer to the nodes by `id`, so renaming "drive" or "amp" means changing
        // both lists. Two tracks get the ids "track-1" and "track-2".
        track["rig"] = json{{"nodes", json::array({json{{"id", "drive"}, {"module", "core.gear.honey"}},
                                                   json{{"id", "amp"}, {"module", "core.gear.glasshouse"}}})},
                            {"connections", json::array({json{{"from", "input"}, {"to", "drive"}},
                                                         json{{"from", "drive"}, {"to", "amp"}},
                                                         json{{"from", "amp"}, {"to", "output"}}})}};
        session["tracks"].push_back(std::move(track));
    }
    return json{{"format", 1},
                {"kind", "session"},
                {"meta", {{"name", std::to_string(tracks) + " tracks"}}},
                {"session", std::move(session)}};
}

}  // namespace kv::pageserver
