/*
 * Enforces the limits on how deep, how large and how crowded a session may be. Whole sessions are
 * checked for extent first and then for counts, and edits are checked by the values they bring in.
 * The same limits are also offered as path lists, with the same messages, for code that counts by
 * path. A problem comes back as a message, and an empty result means that none was found.
 */
#include "kv/session/Limits.h"

#include <algorithm>
#include <string>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"

namespace kv::session {
namespace {

/// How many containers hold a value at `path`: one per segment.
std::size_t segmentsOf(std::string_view path) {
    // In a JSON Pointer a slash opens each segment, and one inside a key is written as ~1, so
    // "/tracks/0/rig" counts 3.
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

Error tooLarge(std::string_view what) {
    return Error{std::string(what) + " is too large: its text would pass " + std::to_string(maxBytes / (1024 * 1024)) +
                 " MiB"};
}

std::string tooManyNodes() {
    return "a rig holds at most " + std::to_string(maxNodesPerRig) + " nodes";
}

std::string tooManyConnections() {
    return "a rig holds at most " + std::to_string(maxConnectionsPerRig) + " connections";
}

std::string tooManyTracks(std::size_t most) {
    return "a session holds at most " + std::to_string(most) + " tracks";
}

// Takes the path by value, so the caller's prefix stays as it is and can be extended again.
std::vector<std::string> joined(std::vector<std::string> place, std::initializer_list<char const*> more) {
    place.insert(place.end(), more.begin(), more.end());
    return place;
}

Error tooDeep() {
    return Error{"the session nests its values more than " + std::to_string(maxDepth) + " levels deep"};
}

}  // namespace

std::optional<Error> sizeProblem(json const& session) {
    // Runs before the lists are walked, so tracks and rigs are looked at only in a session within
    // the depth and size limits.
    switch (extentOf(session, maxDepth, maxBytes)) {
        case JsonExtent::tooDeep:
            return tooDeep();
        case JsonExtent::tooLarge:
            return tooLarge("the session");
        case JsonExtent::within:
            break;
    }
    json const& tracks = jsonRead::array(session, "tracks");
    if (tracks.size() > maxTracks) return Error{tooManyTracks(maxTracks)};
    for (json const& track : tracks) {
        // A track can hold a second rig under "compare", and it must meet the same limits as the
        // first.
        json const& compared = jsonRead::object(jsonRead::object(track, "compare"), "other");
        for (json const* rig : {&jsonRead::object(track, "rig"), &compared})
            if (std::optional<std::string> problem = rigSizeProblem(*rig))
                return Error{"track '" + jsonRead::text(track, "id") + "': " + *problem};
    }
    return std::nullopt;
}

std::optional<std::string> rigSizeProblem(json const& rig) {
    // Exactly the maximum is still allowed. Nodes are tested first, so a rig over both limits
    // reports its nodes.
    if (jsonRead::array(rig, "nodes").size() > maxNodesPerRig) return tooManyNodes();
    if (jsonRead::array(rig, "connections").size() > maxConnectionsPerRig) return tooManyConnections();
    return std::nullopt;
}

std::vector<JsonCountLimit> rigCountLimits(std::vector<std::string> const& rigAt) {
    return {{joined(rigAt, {"nodes"}), maxNodesPerRig, tooManyNodes(), {}, 0},
            {joined(rigAt, {"connections"}), maxConnectionsPerRig, tooManyConnections(), {}, 0}};
}

std::vector<JsonCountLimit> sessionCountLimits(std::vector<std::string> const& sessionAt, std::size_t tracks) {
    std::vector<JsonCountLimit> limits{{joined(sessionAt, {"tracks"}), tracks, tooManyTracks(tracks), {}, 0}};
    // The star stands for any track, so one limit covers that rig in all of them.
    for (auto const& rigAt : {joined(sessionAt, {"tracks", "*", "rig"}),
                              joined(sessionAt, {"tracks", "*", "compare", "other"})})
        for (JsonCountLimit& limit : rigCountLimits(rigAt)) {
            // These two fields point at the track in the path: with an empty sessionAt the star
            // has index 1, right after "tracks".
            limit.named = "track";
            limit.namedAt = sessionAt.size() + 1;  // the track, an element of the list
            limits.push_back(std::move(limit));
        }
    return limits;
}

std::optional<Error> editProblem(json const& root, std::span<Operation const> operations) {
    for (Operation const& operation : operations) {
        std::size_t const segments = segmentsOf(operation.path);
        json const* value = nullptr;
        if (operation.op == Operation::Kind::set || operation.op == Operation::Kind::insert)
            value = &operation.value;
        else if (operation.op == Operation::Kind::move)
            value = findPointer(root, operation.from);
        if (value == nullptr) continue;
        // The path uses up part of the allowed depth: a value set at "/tracks/0/rig" may nest
        // maxDepth - 3 levels. Testing segments first keeps the unsigned subtraction from wrapping
        // on a longer path.
        JsonExtent const extent =
            segments > maxDepth ? JsonExtent::tooDeep : extentOf(*value, maxDepth - segments, maxBytes);
        if (extent == JsonExtent::tooDeep)
            return Error{"the change was refused: it would nest the session more than " + std::to_string(maxDepth) +
                         " levels deep"};
        if (extent == JsonExtent::tooLarge) return Error{"the change was refused: " + tooLarge("its value").message};
    }
    return std::nullopt;
}

}  // namespace kv::session
