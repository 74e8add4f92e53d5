/*
 * Checks the helpers that read tracks and the builders that describe edits to them. A builder
 * leaves the session alone and returns a transaction, a label with a list of operations, or
 * nothing when the edit makes no sense; the change happens when a document commits that
 * transaction. useInstrument is different, as it changes the session it is given. The last test
 * joins the pieces: builders work from the document's current root, the session validator may
 * refuse the result, and undo leads back to the start.
 */
#include "kv/base/Json.h"
#include "kv/document/Document.h"
#include "kv/session/Session.h"
#include "kv/session/TrackEdits.h"

#include <gtest/gtest.h>

using kv::json;
using kv::Operation;
namespace session = kv::session;

namespace {

// Holds just the version and the tracks, which is all these helpers look at. The tracks are not
// checked, so broken entries can be put in.
json withTracks(json tracks) {
    return json{{"version", 1}, {"tracks", std::move(tracks)}};
}

// The id serves as the name too, and the given channels replace the default of channel 0.
json audioTrack(std::string id, json channels) {
    json track = session::makeTrack(id, id);
    track["input"]["channels"] = std::move(channels);
    return track;
}

// Keeps the channels in the input, so that tests can show they are ignored once the source is an
// instrument.
json instrumentTrack(std::string id, json channels) {
    json track = audioTrack(std::move(id), std::move(channels));
    track["input"]["source"] = "instrument";
    track["input"]["instrument"] = {{"module", "core.sampler"}};
    return track;
}

TEST(FreshTrackId, CountsFromTheNumberOfIds) {
    struct Case {
        json tracks;
        char const* id;
    };
    // The search starts at the number of distinct text ids plus one and counts up until an id is
    // free. A lone track-2 makes it try track-2, find it taken and give track-3. With track-1 and
    // track-3 it starts at track-3 and ends at track-4, leaving track-2 unused. The numeric id 7
    // is not counted.
    Case const cases[] = {
        {json::array(), "track-1"},
        {json::array({{{"id", "track-2"}}}), "track-3"},
        {json::array({{{"id", "a"}}, {{"id", "b"}}}), "track-3"},
        {json::array({{{"id", "track-1"}}, {{"id", "track-3"}}}), "track-4"},  // no gap filling
        {json::array({{{"id", 7}}, {{"id", "track-1"}}}), "track-2"},
        {json::array({{{"id", "x"}}, {{"id", "x"}}}), "track-2"},  // duplicates count once
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.tracks.dump());
        EXPECT_EQ(session::freshTrackId(withTracks(row.tracks)), row.id);
    }
    // A value that is no session has no ids, so counting starts at 1.
    EXPECT_EQ(session::freshTrackId(json("not a session")), "track-1");
}

TEST(FreeInputChannel, SkipsChannelsOfAudioTracks) {
    // makeTrack adds an input, so it has to be removed to get a track without one.
    json noInput = session::makeTrack("n", "n");
    noInput.erase("input");
    struct Case {
        char const* name;
        json tracks;
        std::size_t inputCount;
        int channel;
    };
    // The result is the lowest channel below inputCount that no audio track uses, or 0 when there
    // is none. With {0} and {1, 2} taken out of four, that is 3. A track without an input or with
    // an empty channel list counts as using channel 0, so the answer moves on to 1.
    Case const cases[] = {
        {"pairs and singles", json::array({audioTrack("a", {0}), audioTrack("b", {1, 2})}), 4, 3},
        {"all used", json::array({audioTrack("a", {0}), audioTrack("b", {1})}), 2, 0},
        {"instrument tracks use none", json::array({instrumentTrack("a", {0})}), 2, 0},
        {"instrument tracks leave 0 free", json::array({instrumentTrack("a", {0}), audioTrack("b", {1})}), 4,
         0},
        {"no input occupies 0", json::array({noInput}), 2, 1},
        {"empty channels occupy 0", json::array({audioTrack("a", json::array())}), 2, 1},
        {"no sound card inputs", json::array(), 0, 0},
        {"no tracks", json::array(), 4, 0},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(session::freeInputChannel(withTracks(row.tracks), row.inputCount), row.channel);
    }
}

TEST(InstrumentOf, NeedsTheSourceAndATextModule) {
    json const playing = instrumentTrack("a", {0});
    // Must stop the test on failure, because the next line dereferences the pointer.
    ASSERT_NE(session::instrumentOf(playing), nullptr);
    EXPECT_EQ(*session::instrumentOf(playing), (json{{"module", "core.sampler"}}));

    json noModule = playing;
    // The source still says instrument here, so the numeric module alone makes the result null.
    noModule["input"]["instrument"] = {{"module", 3}};
    json noSource = playing;
    noSource["input"].erase("source");
    json audioSource = playing;
    // A stored instrument does not count while the source is audio; it is merely kept for later.
    audioSource["input"]["source"] = "audio";
    for (json const* track : {&noModule, &noSource, &audioSource})
        EXPECT_EQ(session::instrumentOf(*track), nullptr);
    EXPECT_EQ(session::instrumentOf(json("track")), nullptr);
}

TEST(MidiChannelOf, ClampsWholeNumbersOnly) {
    struct Case {
        json channel;
        int expected;
    };
    // Whole numbers are clamped to 0 to 16, so 20 gives 16 and -3 gives 0. A fraction or text is
    // not converted: 2.5 gives 0 and not 2, and "4" gives 0 and not 4.
    for (auto const& row :
         {Case{5, 5}, Case{20, 16}, Case{-3, 0}, Case{2.5, 0}, Case{"4", 0}, Case{16, 16}}) {
        SCOPED_TRACE(row.channel.dump());
        json track = session::makeTrack("a", "a");
        track["input"]["midiChannel"] = row.channel;
        EXPECT_EQ(session::midiChannelOf(track), row.expected);
    }
    // A track without the key listens to channel 0, which stands for every MIDI channel.
    EXPECT_EQ(session::midiChannelOf(session::makeTrack("a", "a")), 0);
}

TEST(UseInstrument, TurnsEveryTrackIntoAnInstrumentTrack) {
    json same = instrumentTrack("same", {0});
    // These settings must survive when the requested module is the one already in place.
    same["input"]["instrument"]["params"] = {{"tone", 0.3}};
    same["input"]["instrument"]["assets"] = {{"samples", "piano.kvinst"}};
    json other = same;
    // Shares the params and assets of the previous track but names another module, so both must be
    // dropped: they belong to the old module.
    other["input"]["instrument"]["module"] = "core.strings";
    json audio = audioTrack("audio", {1});
    audio["input"]["midiChannel"] = 3;
    json textInput = session::makeTrack("text", "text");
    // Text cannot hold keys, so the input has to be replaced by an object before the instrument is
    // set.
    textInput["input"] = "line in";
    json session = withTracks(json::array({textInput, 42, same, other, audio}));

    // The local variable has the same name as the namespace alias. This compiles because a name in
    // front of :: is looked up among namespaces and types, not variables.
    session::useInstrument(session, "core.sampler");

    json const fresh{{"module", "core.sampler"}, {"params", json::object()}};
    // No channels are made up for an input that had none.
    EXPECT_EQ(session["tracks"][0]["input"], (json{{"source", "instrument"}, {"instrument", fresh}}));
    EXPECT_EQ(session["tracks"][1], 42);
    EXPECT_EQ(session["tracks"][2]["input"]["instrument"], same["input"]["instrument"]);
    EXPECT_EQ(session["tracks"][3]["input"]["instrument"], fresh);
    // Channels and midiChannel are kept, so the track loses nothing but its audio source.
    EXPECT_EQ(session["tracks"][4]["input"],
              (json{{"channels", {1}}, {"midiChannel", 3}, {"source", "instrument"}, {"instrument", fresh}}));

    // An instrument without a text "module" counts as playing the empty id.
    json unnamed = instrumentTrack("unnamed", {0});
    unnamed["input"]["instrument"] = {{"module", 5}, {"params", {{"tone", 0.3}}}};
    json unnamedSession = withTracks(json::array({unnamed, same}));
    session::useInstrument(unnamedSession, "");
    // Its module reads as the empty id, which equals the requested one, so the instrument stays
    // whole, with its 5 and its params.
    EXPECT_EQ(unnamedSession["tracks"][0]["input"]["instrument"], unnamed["input"]["instrument"]);
    EXPECT_EQ(unnamedSession["tracks"][1]["input"]["instrument"],
              (json{{"module", ""}, {"params", json::object()}}));

    json notASession = json::array({1});
    session::useInstrument(notASession, "core.sampler");
    // A value that is not a session comes back unchanged instead of being turned into one.
    EXPECT_EQ(notASession, json::array({1}));
}

TEST(TrackEdits, AddTrackClampsTheChannel) {
    json const session = withTracks(json::array({session::makeTrack("track-1", "Guitar")}));
    struct Case {
        int channel;
        int expected;
    };
    // Channels are held to 0 to 63, the range the session validator accepts, so -5 becomes 0 and
    // 100 becomes 63.
    for (auto const& row : {Case{-5, 0}, Case{100, 63}, Case{2, 2}}) {
        SCOPED_TRACE(row.channel);
        kv::Transaction const added = session::addTrack(session, "Bass", row.channel);
        EXPECT_EQ(added.label, "Add track");
        EXPECT_TRUE(added.undoable);
        json track = session::makeTrack("track-2", "Bass");
        track["input"]["channels"] = {row.expected};
        // In a JSON Pointer the dash means the place after the last element, so the track is
        // appended whatever the length of the list.
        EXPECT_EQ(added.operations, std::vector{Operation::insert("/tracks/-", track)});
    }
}

TEST(TrackEdits, DuplicateCopiesEverythingButIdAndSolo) {
    json original = session::makeTrack("track-1", "Lead");
    original["solo"] = true;
    original["color"] = "#3fa7d6";
    original["rig"]["scenes"] = json::array({json::object()});
    // Neither id blocks track-3: two ids are counted, and the search starts at the number after
    // that.
    json const session = withTracks(json::array({session::makeTrack("track-9", "Rhythm"), original}));

    auto const named = session::duplicateTrack(session, 1, "Lead 2");
    ASSERT_TRUE(named);
    // The label names the track that was copied, not the new name given to the copy.
    EXPECT_EQ(named->label, "Duplicate Lead");
    json copy = original;
    copy["id"] = "track-3";
    copy["name"] = "Lead 2";
    copy["solo"] = false;
    EXPECT_EQ(named->operations, std::vector{Operation::insert("/tracks/2", copy)});  // the end of the list

    auto const unnamed = session::duplicateTrack(session, 0, "");
    ASSERT_TRUE(unnamed);
    json plain = session::makeTrack("track-3", "Rhythm");
    // The copy goes right behind its original, index 0 + 1, and not to the end of the list. With
    // an empty name it keeps "Rhythm".
    EXPECT_EQ(unnamed->operations, std::vector{Operation::insert("/tracks/1", plain)});

    json withoutSolo = withTracks(json::array({{{"id", "a"}, {"rig", json::object()}}}));
    // solo is switched off where it exists but not added where it does not.
    EXPECT_EQ(session::duplicateTrack(withoutSolo, 0, "")->operations[0].value.count("solo"), 0u);
    EXPECT_EQ(session::duplicateTrack(withoutSolo, 0, "")->label, "Duplicate ");

    // Index 2 is past the two tracks, and the next case finds text instead of a track. Neither
    // gives a transaction, so callers must test the result before using it.
    EXPECT_FALSE(session::duplicateTrack(session, 2, "x"));
    EXPECT_FALSE(session::duplicateTrack(withTracks(json::array({"text"})), 0, "x"));
}

TEST(TrackEdits, RemoveAndMove) {
    json const session =
        withTracks(json::array({session::makeTrack("track-1", "A"), session::makeTrack("track-2", "B")}));
    auto const removed = session::removeTrack(session, 1);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->label, "Remove B");
    EXPECT_EQ(removed->operations, std::vector{Operation::remove("/tracks/1")});
    EXPECT_FALSE(session::removeTrack(session, 2));
    EXPECT_FALSE(session::removeTrack(json("not a session"), 0));
    // tracks is an object here, so there is no list to index even though the key exists.
    EXPECT_FALSE(session::removeTrack(json{{"tracks", json::object()}}, 0));

    auto const moved = session::moveTrack(session, 0, 1);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->label, "Move A");
    EXPECT_EQ(moved->operations, std::vector{Operation::move("/tracks/0", "/tracks/1")});
    // Moving a track onto its own place would change nothing, so no transaction is made and no
    // empty undo step arises.
    EXPECT_FALSE(session::moveTrack(session, 1, 1));
    EXPECT_FALSE(session::moveTrack(session, 0, 2));
    // The source index is checked as well as the target.
    EXPECT_FALSE(session::moveTrack(session, 2, 0));
}

// The builders' edits committed to a document with the session's rules: the track
// ends where it should, undo restores the session, and the validator's limit holds.
TEST(TrackEdits, CommitThroughTheSessionDocument) {
    kv::DocumentOptions options;
    options.notUndoable = session::notUndoable();
    // A limit of 3 lets the test reach a refusal after two additions to the default track.
    options.validator = [](json const& root) { return session::validate(root, 3); };
    kv::Document document(session::makeDefault(), std::move(options));
    // A copy of the root, taken before the first commit, to compare with after the undo steps.
    json const original = document.root();

    // commit returns an optional error, so false means success. Each builder gets the root as it
    // stands now, since ids and indexes from an older root could be wrong.
    ASSERT_FALSE(document.commit(session::addTrack(document.root(), "Bass", 1)));
    ASSERT_FALSE(document.commit(*session::duplicateTrack(document.root(), 0, "")));
    // The added track took track-2, so the copy becomes track-3 and lands behind its original. The
    // order is now track-1, track-3, track-2.
    EXPECT_EQ(document.root()["tracks"][1]["id"], "track-3");
    auto const fourth = document.commit(session::addTrack(document.root(), "Keys", 2));
    ASSERT_TRUE(fourth);
    // The document puts its own words before the validator's message, and the root stays at three
    // tracks.
    EXPECT_EQ(fourth->message, "the change was rolled back: a session holds at most 3 tracks");

    // The move takes track-1 out first and then inserts it at index 2, giving track-3, track-2,
    // track-1.
    ASSERT_FALSE(document.commit(*session::moveTrack(document.root(), 0, 2)));
    EXPECT_EQ(document.root()["tracks"][2]["id"], "track-1");
    ASSERT_FALSE(document.commit(*session::removeTrack(document.root(), 0)));
    // The removed track is track-3, which kept the name Guitar because it was duplicated with an
    // empty name.
    EXPECT_EQ(document.undoLabel(), "Remove Guitar");
    // undo returns false once no step is left, which ends the loop. The four successful commits
    // are taken back; the refused one left no step.
    while (document.undo()) {
    }
    // Comparing the text also catches a number whose type changed on the way, such as 0.0 coming
    // back as 0.
    EXPECT_EQ(document.root().dump(), original.dump());
}

}  // namespace
