/*
 * Pins the JSON of a new session and a new track, and the validator's answer to one change at a
 * time. Most validator tests start from the default session, which must itself pass, so a
 * complaint can be traced to the change that was made. The validator returns nothing for a good
 * session and otherwise the first complaint it meets, which is why the order of its checks is part
 * of what is tested. The wording is compared in full, so changing a message means changing its row
 * here.
 */
#include "kv/base/Json.h"
#include "kv/session/Session.h"

#include <gtest/gtest.h>

#include <functional>

using kv::json;

namespace {

// The text form is compared because JSON equality treats 0 and 0.0 as the same number, while the
// dump tells them apart. A default written as an integer would slip through a comparison of
// values.
TEST(SessionDefault, IsExactlyTheFreshSession) {
    // Byte for byte: floats where the schema keeps decibels, pan and tempo; integers
    // for the version and the time signature; no "automation".
    EXPECT_EQ(kv::session::makeDefault().dump(),
              R"({"mappings":[],"master":{"gain":0.0,"limiter":true},"tracks":[{"gain":0.0,"id":"track-1",)"
              R"("input":{"channels":[0]},"mute":false,"name":"Guitar","pan":0.0,"rig":{"connections":)"
              R"([{"from":"input","to":"output"}],"nodes":[]},"solo":false}],"transport":{"tempo":120.0,)"
              R"("timeSignature":[4,4]},"ui":{},"version":1})");
    // The result is an optional complaint, so false means that the session passes.
    EXPECT_FALSE(kv::session::validate(kv::session::makeDefault(), 8));
    EXPECT_EQ(kv::session::version, 1);
}

TEST(SessionDefault, NewTrackHasExactlyTheseKeys) {
    // Optional keys such as color, scene and autoLevel are absent from a new track; adding one to
    // the defaults would break this text.
    EXPECT_EQ(kv::session::makeTrack("t-9", "Bass").dump(),
              R"({"gain":0.0,"id":"t-9","input":{"channels":[0]},"mute":false,"name":"Bass","pan":0.0,)"
              R"("rig":{"connections":[{"from":"input","to":"output"}],"nodes":[]},"solo":false})");
}

TEST(SessionDefault, PathsKeptOutOfUndo) {
    // The order of the paths counts too, since the vectors are compared element by element.
    EXPECT_EQ(kv::session::notUndoable(),
              (std::vector<std::string>{"/ui", "/tracks/*/ui", "/tracks/*/scene", "/tracks/*/autoLevel",
                                        "/automation/macros/*/value", "/transport/metronome",
                                        "/transport/drums", "/transport/trainer"}));
}

// The ids run from track-1 to the given count, so they are distinct and the number of tracks is
// the one thing that can break a rule. A count of 0 leaves an empty list.
json sessionWithTracks(int count) {
    json session = kv::session::makeDefault();
    session["tracks"] = json::array();
    for (int i = 1; i <= count; ++i)
        session["tracks"].push_back(kv::session::makeTrack("track-" + std::to_string(i), "T"));
    return session;
}

// One validator case: a single change to a good session and the exact message it must cause.
struct Rule {
    char const* name;
    std::function<void(json&)> change;  // applied to the default session
    char const* complaint;              // "" when the session passes
};

// Returns a reference, so what a row writes lands in the session under test. The session must
// still have its tracks list, as the default one does.
json& track(json& session) {
    return session["tracks"][0];
}
// Indexing a changeable JSON object creates a missing key as null, so this relies on the track
// having its input, as makeTrack provides.
json& input(json& session) {
    return track(session)["input"];
}

// One row per rule, in the validator's order; passing rows guard against over-strictness.
TEST(SessionValidate, ComplainsInPlainWords) {
    // Some rows look alike but test different things. Versions 7 and -3 pass because the type of
    // the version is checked and not its value, while 1.0 fails for being a fraction type. Scene
    // 12 passes although the rig has no scenes, so the index is not compared with the list. The
    // colour "33fa7d6" has seven characters like a valid one, so it fails for its missing # and
    // not for its length.
    Rule const rules[] = {
        {"not an object", [](json& s) { s = json::array(); }, "a session must be an object"},
        {"no version", [](json& s) { s.erase("version"); }, "a session needs a whole-number 'version'"},
        {"version 1.0", [](json& s) { s["version"] = 1.0; }, "a session needs a whole-number 'version'"},
        {"version text", [](json& s) { s["version"] = "1"; }, "a session needs a whole-number 'version'"},
        {"version 7", [](json& s) { s["version"] = 7; }, ""},
        {"version -3", [](json& s) { s["version"] = -3; }, ""},
        {"no tracks", [](json& s) { s.erase("tracks"); }, "a session needs a 'tracks' list"},
        {"tracks object", [](json& s) { s["tracks"] = json::object(); }, "a session needs a 'tracks' list"},
        {"empty tracks", [](json& s) { s["tracks"] = json::array(); }, ""},
        {"eight tracks", [](json& s) { s = sessionWithTracks(8); }, ""},
        {"nine tracks", [](json& s) { s = sessionWithTracks(9); }, "a session holds at most 8 tracks"},
        {"track text", [](json& s) { s["tracks"][0] = "track"; }, "every track needs a text 'id'"},
        {"track without id", [](json& s) { track(s).erase("id"); }, "every track needs a text 'id'"},
        {"numeric id", [](json& s) { track(s)["id"] = 1; }, "every track needs a text 'id'"},
        {"empty id", [](json& s) { track(s)["id"] = ""; }, "every track needs a non-empty 'id'"},
        {"id twice",
         [](json& s) {
             // Three tracks, with the repeated id on the last, show that an id is compared with
             // those of earlier tracks and not just with its neighbour.
             s = sessionWithTracks(3);
             s["tracks"][2]["id"] = "track-1";
             s["tracks"][2]["gain"] = "loud";  // later checks of that track are not reached
         },
         "track id 'track-1' is used twice"},
        {"ids differing in case",
         [](json& s) {
             // track-1 and Track-1 count as two ids, so the comparison must stay sensitive to
             // case.
             s = sessionWithTracks(2);
             s["tracks"][1]["id"] = "Track-1";
         },
         ""},
        {"no rig", [](json& s) { track(s).erase("rig"); }, "track 'track-1' needs a 'rig'"},
        {"rig list", [](json& s) { track(s)["rig"] = json::array(); }, "track 'track-1' needs a 'rig'"},
        {"gain text", [](json& s) { track(s)["gain"] = "0"; }, "track 'track-1': 'gain' must be a number"},
        {"gain whole", [](json& s) { track(s)["gain"] = 3; }, ""},
        {"gain fraction", [](json& s) { track(s)["gain"] = -6.5; }, ""},
        {"pan null", [](json& s) { track(s)["pan"] = nullptr; }, "track 'track-1': 'pan' must be a number"},
        {"autoLevel bool", [](json& s) { track(s)["autoLevel"] = true; },
         "track 'track-1': 'autoLevel' must be a number"},
        {"mute number", [](json& s) { track(s)["mute"] = 1; },
         "track 'track-1': 'mute' must be true or false"},
        {"solo text", [](json& s) { track(s)["solo"] = "no"; },
         "track 'track-1': 'solo' must be true or false"},
        {"name number", [](json& s) { track(s)["name"] = 3; }, "track 'track-1': 'name' must be text"},
        {"no name", [](json& s) { track(s).erase("name"); }, ""},
        {"colour", [](json& s) { track(s)["color"] = "#3fa7d6"; }, ""},
        {"colour in capitals", [](json& s) { track(s)["color"] = "#3FA7D6"; }, ""},
        {"colour of five digits", [](json& s) { track(s)["color"] = "#3fa7d"; },
         "track 'track-1': 'color' must be a colour such as \"#3fa7d6\""},
        {"colour without #", [](json& s) { track(s)["color"] = "33fa7d6"; },
         "track 'track-1': 'color' must be a colour such as \"#3fa7d6\""},
        {"colour not hex", [](json& s) { track(s)["color"] = "#3fa7g6"; },
         "track 'track-1': 'color' must be a colour such as \"#3fa7d6\""},
        {"scene -1", [](json& s) { track(s)["scene"] = -1; },
         "track 'track-1': 'scene' must be a whole number"},
        {"scene 1.0", [](json& s) { track(s)["scene"] = 1.0; },
         "track 'track-1': 'scene' must be a whole number"},
        {"scene 12", [](json& s) { track(s)["scene"] = 12; }, ""},
        {"scenes object", [](json& s) { track(s)["rig"]["scenes"] = json::object(); },
         "track 'track-1': a rig holds a list of at most 8 scenes"},
        {"eight scenes", [](json& s) { track(s)["rig"]["scenes"] = json(8, json::object()); }, ""},
        {"nine scenes", [](json& s) { track(s)["rig"]["scenes"] = json(9, json::object()); },
         "track 'track-1': a rig holds a list of at most 8 scenes"},
        {"no scenes", [](json& s) { track(s)["rig"]["scenes"] = json::array(); }, ""},
        {"scene not an object",
         [](json& s) {
             // The bad entry comes second, so a check that looked at the first scene alone would
             // miss it.
             track(s)["rig"]["scenes"] = json::array({json::object(), 3});
         },
         "track 'track-1': every scene is an object"},
        {"compare without other",
         [](json& s) {
             // The slot is valid here, so the missing other rig is what causes the complaint.
             track(s)["compare"] = {{"slot", "a"}};
         },
         "track 'track-1': 'compare' holds a 'slot' (\"a\" or \"b\") and the 'other' rig"},
        {"compare slot c",
         [](json& s) {
             // The other rig is present here, so the slot name is the one fault.
             track(s)["compare"] = {{"slot", "c"}, {"other", json::object()}};
         },
         "track 'track-1': 'compare' holds a 'slot' (\"a\" or \"b\") and the 'other' rig"},
        {"compare null", [](json& s) { track(s)["compare"] = nullptr; },
         "track 'track-1': 'compare' holds a 'slot' (\"a\" or \"b\") and the 'other' rig"},
        {"compare b",
         [](json& s) {
             track(s)["compare"] = {{"slot", "b"}, {"other", json::object()}};
         },
         ""},
        {"input list", [](json& s) { input(s) = json::array(); },
         "track 'track-1': 'input' must be an object"},
        {"input gain text", [](json& s) { input(s)["gain"] = "0"; },
         "track 'track-1': input 'gain' must be a number"},
        {"two channels",
         [](json& s) {
             // Two is the largest number of channels an input may hold.
             input(s)["channels"] = {0, 1};
         },
         ""},
        {"channel 63", [](json& s) { input(s)["channels"] = {63}; }, ""},
        {"no channels", [](json& s) { input(s)["channels"] = json::array(); },
         "track 'track-1': input 'channels' holds one or two inputs, each from 0 to 63"},
        {"three channels",
         [](json& s) {
             // Each number is within 0 to 63, so the complaint can come just from there being
             // three of them.
             input(s)["channels"] = {0, 1, 2};
         },
         "track 'track-1': input 'channels' holds one or two inputs, each from 0 to 63"},
        {"channel 64", [](json& s) { input(s)["channels"] = {64}; },
         "track 'track-1': input 'channels' holds one or two inputs, each from 0 to 63"},
        {"channel -1", [](json& s) { input(s)["channels"] = {-1}; },
         "track 'track-1': input 'channels' holds one or two inputs, each from 0 to 63"},
        {"channel 1.0", [](json& s) { input(s)["channels"] = {1.0}; },
         "track 'track-1': input 'channels' holds one or two inputs, each from 0 to 63"},
        {"source midi", [](json& s) { input(s)["source"] = "midi"; },
         "track 'track-1': input 'source' is \"audio\" or \"instrument\""},
        {"instrument source without instrument", [](json& s) { input(s)["source"] = "instrument"; },
         "track 'track-1': an instrument input needs an 'instrument'"},
        {"instrument",
         [](json& s) {
             // The whole input is replaced, which also removes channels; the row passes, so an
             // input may do without that key.
             input(s) = {{"source", "instrument"}, {"instrument", {{"module", "m"}}}};
         },
         ""},
        {"instrument module a number even for audio",
         [](json& s) {
             // The source is not set to instrument, yet a stored instrument is still checked. A
             // broken one cannot lie unnoticed until the source is switched.
             input(s)["instrument"] = {{"module", 5}};
         },
         "track 'track-1': the input's 'instrument' names a 'module'"},
        {"instrument params list",
         [](json& s) {
             // The module is valid, so the check gets as far as params, where a list is refused.
             input(s)["instrument"] = {{"module", "m"}, {"params", json::array()}};
         },
         "track 'track-1': the instrument's 'params' must be an object"},
        {"instrument assets numbers",
         [](json& s) {
             // Each slot must map to a file name as text, and 3 is a number.
             input(s)["instrument"] = {{"module", "m"}, {"assets", {{"samples", 3}}}};
         },
         "track 'track-1': the instrument's 'assets' name a file for each slot"},
        {"instrument assets empty",
         [](json& s) {
             // An instrument that needs no files may still carry the empty object.
             input(s)["instrument"] = {{"module", "m"}, {"assets", json::object()}};
         },
         ""},
        {"midi channel 16", [](json& s) { input(s)["midiChannel"] = 16; }, ""},
        {"midi channel 17", [](json& s) { input(s)["midiChannel"] = 17; },
         "track 'track-1': 'midiChannel' is a whole number from 0 (every channel) to 16"},
        {"midi channel -1", [](json& s) { input(s)["midiChannel"] = -1; },
         "track 'track-1': 'midiChannel' is a whole number from 0 (every channel) to 16"},
        {"master list", [](json& s) { s["master"] = json::array(); }, "'master' must be an object"},
        {"master gain text", [](json& s) { s["master"]["gain"] = "0"; }, "master: 'gain' must be a number"},
        {"master bypass number", [](json& s) { s["master"]["bypass"] = 0; },
         "master: 'bypass' must be true or false"},
        {"master checked only after every track",
         [](json& s) {
             // Both the master and the track are wrong, and the track's complaint must win. Moving
             // the master check ahead of the loop over the tracks would change the message a user
             // sees.
             s["master"] = 1;
             track(s)["mute"] = "yes";
         },
         "track 'track-1': 'mute' must be true or false"},
        {"no master, automation or mappings",
         [](json& s) {
             // These sections may be missing, but the rows above show that they are checked when
             // present.
             s.erase("master");
             s.erase("mappings");
         },
         ""},
        {"automation complaint", [](json& s) { s["automation"] = json::array(); },
         "'automation' must be an object"},
        {"mappings complaint", [](json& s) { s["mappings"] = json::object(); },
         "'mappings' is a list of at most 128"},
        {"transport and ui are free-form",
         [](json& s) {
             // None of these has the shape the default session gives it, and the validator accepts
             // them. Code that reads these parts has to cope with wrong types itself, as
             // readTransport does.
             s["transport"] = "anything";
             s["ui"] = 5;
             track(s)["ui"] = json::array();
         },
         ""},
    };
    for (auto const& rule : rules) {
        SCOPED_TRACE(rule.name);
        // Each row gets its own default session, so changes do not add up from row to row.
        json session = kv::session::makeDefault();
        rule.change(session);
        // Copied after the row's change and before validation, to show that the validator leaves
        // the session as it found it.
        json const before = session;
        auto const complaint = kv::session::validate(session, 8);
        // No complaint is turned into empty text, so passing and failing rows share one
        // comparison. The message is read just when there is one.
        EXPECT_EQ(complaint ? complaint->message : "", rule.complaint);
        EXPECT_EQ(session, before);
    }
}

TEST(SessionValidate, TrackLimitIsTheCallers) {
    json const nine = sessionWithTracks(9);
    EXPECT_FALSE(kv::session::validate(nine, 64));
    // The message names the limit that was passed in, 3, and not a fixed 8. The same nine tracks
    // pass with a limit of 64.
    EXPECT_EQ(kv::session::validate(nine, 3)->message, "a session holds at most 3 tracks");
}

}  // namespace
