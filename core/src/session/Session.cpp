/*
 * Builds new session and track documents as JSON, and checks the shape of a session document
 * before others rely on it. The check stops at the first fault and returns it as an Error, or
 * nothing when the session passes. It goes from the whole document down: size, version and track
 * list first, then each track with its rig and input, then the optional master, automation and
 * mappings. Members are mostly checked for type, so readers such as readTrackStrip still clamp
 * numbers themselves.
 */
#include "kv/session/Session.h"

#include "kv/automation/Automation.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/mappings/Mappings.h"
#include "kv/session/Limits.h"

#include <set>
#include <string_view>

namespace kv::session {

namespace {

// Setlist steps accept a scene from 0 to 7, which is this same count, so the two limits belong
// together.
constexpr std::size_t maxScenes = 8;
// addTrack clamps a new track's channel to the same 0 to 63, written there as plain numbers.
constexpr std::int64_t maxInputChannel = 63;
// midiChannelOf clamps to the same 16, and the message in validateInput spells it out as well.
constexpr std::int64_t maxMidiChannel = 16;

using jsonRead::find;
using jsonRead::isText;

// Null gives false, so a caller that allows an absent member has to test for null first, as
// validateMaster does.
bool isBoolean(json const* value) {
    return value != nullptr && value->is_boolean();
}

/// A JSON integer (signed or unsigned) of 0 or more; 1.0 is not whole.
bool isWholeFromZero(json const& value) {
    // The unsigned test comes first: a value above the signed 64-bit range would turn negative if
    // it were read as std::int64_t.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}


// Accepts '#' and exactly six hex digits in either case: "#3fa7d6" passes, while the short form
// "#fff" fails on its length of 4.
bool isColor(json const& value) {
    if (!value.is_string()) return false;
    auto const& text = value.get_ref<std::string const&>();
    if (text.size() != 7 || text[0] != '#') return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char const c = text[i];
        bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

/// The key in single quotes, then the rest. Built by appending: prepending a literal to a
/// temporary string trips a false overlap warning of GCC 12 in optimised builds.
std::string quoted(std::string_view key, std::string_view rest) {
    std::string text;
    text.reserve(key.size() + rest.size() + 2);
    text.push_back('\'');
    text.append(key);
    text.push_back('\'');
    text.append(rest);
    return text;
}

Error trackError(std::string const& id, std::string_view what) {
    return Error{"track '" + id + "': " + std::string(what)};
}

// Checks a track's "input" member by member and returns the first complaint. The id serves the
// messages alone.
std::optional<Error> validateInput(json const& input, std::string const& id) {
    if (!input.is_object()) return trackError(id, "'input' must be an object");
    if (json const* gain = find(input, "gain"); gain != nullptr && !gain->is_number())
        return trackError(id, "input 'gain' must be a number");
    if (json const* channels = find(input, "channels")) {
        // The shape is settled before the loop looks at the channels. [0] and [3, 3] pass; [], [0,
        // 1, 2] and [64] fail.
        bool ok = channels->is_array() && !channels->empty() && channels->size() <= 2;
        if (ok)
            for (auto const& channel : *channels) ok = ok && jsonRead::isWholeIn(channel, 0, maxInputChannel);
        if (!ok)
            return trackError(id, "input 'channels' holds one or two inputs, each from 0 to " +
                                      std::to_string(maxInputChannel));
    }
    // An absent source passes and leaves instrumentSource false, so it is treated like "audio".
    json const* source = find(input, "source");
    bool const instrumentSource = isText(source, "instrument");
    if (source != nullptr && !instrumentSource && !isText(source, "audio"))
        return trackError(id, "input 'source' is \"audio\" or \"instrument\"");
    // A stored instrument is checked whatever the source is, so a malformed one fails the session
    // even on an audio input.
    if (json const* instrument = find(input, "instrument")) {
        json const* module = find(*instrument, "module");
        if (module == nullptr || !module->is_string())
            return trackError(id, "the input's 'instrument' names a 'module'");
        if (json const* params = find(*instrument, "params"); params != nullptr && !params->is_object())
            return trackError(id, "the instrument's 'params' must be an object");
        // Each slot's value must be text. Whether the file exists is not looked at, and an empty
        // object passes.
        if (json const* assets = find(*instrument, "assets")) {
            bool ok = assets->is_object();
            if (ok)
                for (auto const& [slot, path] : assets->items()) ok = ok && path.is_string();
            if (!ok) return trackError(id, "the instrument's 'assets' name a file for each slot");
        }
    } else if (instrumentSource) {
        return trackError(id, "an instrument input needs an 'instrument'");
    }
    if (json const* channel = find(input, "midiChannel");
        channel != nullptr && !jsonRead::isWholeIn(*channel, 0, maxMidiChannel))
        return trackError(id, "'midiChannel' is a whole number from 0 (every channel) to 16");
    return std::nullopt;
}

// The rig is the one member required here; the others are checked when present. validate has
// already made sure that the id is non-empty and not yet used.
std::optional<Error> validateTrack(json const& track, std::string const& id) {
    json const* rig = find(track, "rig");
    if (rig == nullptr || !rig->is_object()) return Error{"track '" + id + "' needs a 'rig'"};
    // Only the type is checked, not the range: a pan of 5 passes here, and readTrackStrip later
    // clamps it to 1.
    for (char const* key : {"gain", "pan", "autoLevel"})
        if (json const* value = find(track, key); value != nullptr && !value->is_number())
            return trackError(id, quoted(key, " must be a number"));
    for (char const* key : {"mute", "solo"})
        if (json const* value = find(track, key); value != nullptr && !value->is_boolean())
            return trackError(id, quoted(key, " must be true or false"));
    if (json const* name = find(track, "name"); name != nullptr && !name->is_string())
        return trackError(id, "'name' must be text");
    if (json const* color = find(track, "color"); color != nullptr && !isColor(*color))
        return trackError(id, "'color' must be a colour such as \"#3fa7d6\"");
    // The index is not compared with the rig's scene list, so code that reads it must do its own
    // bounds check.
    if (json const* scene = find(track, "scene"); scene != nullptr && !isWholeFromZero(*scene))
        return trackError(id, "'scene' must be a whole number");
    if (json const* scenes = find(*rig, "scenes")) {
        // Eight scenes pass and nine are refused. An empty list is fine, as is a rig without the
        // member.
        if (!scenes->is_array() || scenes->size() > maxScenes)
            return trackError(id, "a rig holds a list of at most " + std::to_string(maxScenes) + " scenes");
        for (auto const& scene : *scenes)
            if (!scene.is_object()) return trackError(id, "every scene is an object");
    }
    // The slot must be exactly "a" or "b", and "other" is checked for being an object and no
    // further.
    if (json const* compare = find(track, "compare")) {
        json const* slot = find(*compare, "slot");
        json const* other = find(*compare, "other");
        bool const slotOk = isText(slot, "a") || isText(slot, "b");
        if (!slotOk || other == nullptr || !other->is_object())
            return trackError(id, "'compare' holds a 'slot' (\"a\" or \"b\") and the 'other' rig");
    }
    // The result is returned directly, so this has to stay the last check: anything placed after
    // it would be skipped for tracks that have an input.
    if (json const* input = find(track, "input")) return validateInput(*input, id);
    return std::nullopt;
}

std::optional<Error> validateMaster(json const& master) {
    if (!master.is_object()) return Error{"'master' must be an object"};
    if (json const* gain = find(master, "gain"); gain != nullptr && !gain->is_number())
        return Error{"master: 'gain' must be a number"};
    for (char const* key : {"limiter", "mute", "bypass"})
        if (json const* value = find(master, key); value != nullptr && !isBoolean(value))
            return Error{std::string("master: ").append(quoted(key, " must be true or false"))};
    return std::nullopt;
}

}  // namespace

// The empty containers are spelt as json::array() and json::object() because bare empty braces
// would not say which kind is meant.
json makeDefault() {
    return json{
        {"version", version},
        {"tracks", json::array({makeTrack("track-1", "Guitar")})},
        {"master", {{"gain", 0.0}, {"limiter", true}}},
        {"transport", {{"tempo", 120.0}, {"timeSignature", json::array({4, 4})}}},
        {"mappings", json::array()},
        {"ui", json::object()},
    };
}

// The rig starts without nodes and with one connection from input to output. The input names no
// source, so instrumentOf treats the track as audio. The id is taken as given; addTrack gets an
// unused one from freshTrackId.
json makeTrack(std::string const& id, std::string const& name) {
    return json{
        {"id", id},
        {"name", name},
        {"input", {{"channels", json::array({0})}}},
        {"rig",
         {{"nodes", json::array()},
          {"connections", json::array({json{{"from", "input"}, {"to", "output"}}})}}},
        {"gain", 0.0},
        {"pan", 0.0},
        {"mute", false},
        {"solo", false},
    };
}

// Returns the first complaint found, or nothing for a session that passes. An empty track list is
// accepted.
std::optional<Error> validate(json const& session, std::size_t maxTracks) {
    if (!session.is_object()) return Error{"a session must be an object"};
    // Runs before the walks below, so a session it complains about never reaches them.
    if (auto complaint = sizeProblem(session)) return complaint;
    json const* versionValue = find(session, "version");
    // The type alone is checked: 1 passes, 1.0 does not, and the number is not compared with the
    // current version.
    if (versionValue == nullptr || !versionValue->is_number_integer())
        return Error{"a session needs a whole-number 'version'"};
    json const* tracks = find(session, "tracks");
    if (tracks == nullptr || !tracks->is_array()) return Error{"a session needs a 'tracks' list"};
    if (tracks->size() > maxTracks)
        return Error{"a session holds at most " + std::to_string(maxTracks) + " tracks"};

    // Ids are compared byte by byte, so "track-1" and "Track-1" count as two different ids.
    std::set<std::string, std::less<>> seen;
    for (auto const& track : *tracks) {
        json const* id = find(track, "id");
        if (id == nullptr || !id->is_string()) return Error{"every track needs a text 'id'"};
        auto const& text = id->get_ref<std::string const&>();
        // An empty id marks a free track slot in the engine: such a track would never play.
        if (text.empty()) return Error{"every track needs a non-empty 'id'"};
        if (!seen.insert(text).second) return Error{"track id '" + text + "' is used twice"};
        if (auto complaint = validateTrack(track, text)) return complaint;
    }

    if (json const* master = find(session, "master"))
        if (auto complaint = validateMaster(*master)) return complaint;
    if (json const* automation = find(session, "automation"))
        if (auto complaint = automation::validate(*automation)) return complaint;
    // This complaint is wrapped into an Error here, whereas the one from automation::validate is
    // returned as it is.
    if (json const* mappings = find(session, "mappings"))
        if (auto complaint = mappings::validate(*mappings)) return Error{std::move(*complaint)};
    return std::nullopt;
}

// Paths into the session, with * in the place where trackPath would put an index. A track's
// "autoLevel" is listed, but its "gain", "pan", "mute" and "solo" are not.
std::vector<std::string> notUndoable() {
    return {"/ui",
            "/tracks/*/ui",
            "/tracks/*/scene",
            "/tracks/*/autoLevel",
            "/automation/macros/*/value",
            "/transport/metronome",
            "/transport/drums",
            "/transport/trainer"};
}

}  // namespace kv::session
