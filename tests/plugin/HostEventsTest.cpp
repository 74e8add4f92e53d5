/*
 * Checks how a CLAP host's event list turns into a block of MIDI events, a series of parameter
 * writes and a transport. The builders make single CLAP events, HostList offers them through the C
 * callbacks, and readAll runs the reader once under the audio thread guard and copies the outcome
 * into plain values that can be compared. Each readAll starts with an empty id table, so a note id
 * is known only to later events of the same list. Other tests call the id table, the reader and
 * the transport conversion directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/plugin/HostEvents.h"
#include "kv/plugin/Parameters.h"

namespace {

namespace clap = kv::host::clap;
using kv::MidiEvent;

/// One event of any kind the reader looks at, stored by value in the list.
union AnyEvent {
    // Each CLAP event struct begins with this header, so the reader can look at the type here
    // before it picks the matching member.
    clap_event_header_t header;
    clap_event_note_t note;
    clap_event_midi_t midi;
    clap_event_param_value_t value;
};

// Builds a note event without an id (-1) on port 0. Key and channel go in unchecked, so tests can
// pass wildcards and values outside the MIDI range.
AnyEvent note(std::uint16_t type, std::int16_t key, std::int16_t channel, double velocity,
              std::uint32_t time = 0) {
    AnyEvent event{};
    event.note.header = {sizeof(clap_event_note_t), time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
    event.note.note_id = -1;
    event.note.port_index = 0;
    event.note.channel = channel;
    event.note.key = key;
    event.note.velocity = velocity;
    return event;
}

AnyEvent noteOn(std::int16_t key, std::int16_t channel, double velocity, std::uint32_t time = 0) {
    return note(CLAP_EVENT_NOTE_ON, key, channel, velocity, time);
}

AnyEvent midi(std::array<std::uint8_t, 3> bytes, std::uint32_t time = 0) {
    AnyEvent event{};
    event.midi.header = {sizeof(clap_event_midi_t), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    event.midi.data[0] = bytes[0];
    event.midi.data[1] = bytes[1];
    event.midi.data[2] = bytes[2];
    return event;
}

// The four -1 fields are CLAP's wildcards: the value applies to the parameter as a whole and not
// to one note, port, channel or key.
AnyEvent paramValue(std::uint32_t id, double value) {
    AnyEvent event{};
    event.value.header = {sizeof(clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID,
                          CLAP_EVENT_PARAM_VALUE, 0};
    event.value.param_id = id;
    event.value.note_id = -1;
    event.value.port_index = -1;
    event.value.channel = -1;
    event.value.key = -1;
    event.value.value = value;
    return event;
}

/// A host's input list over events the test owns.
struct HostList {
    std::vector<AnyEvent> events;
    // The context is this object's own address, so a copied or moved HostList would still point at
    // the old one. Build it in place and fill events before reading.
    clap_input_events_t list{
        this,
        [](clap_input_events_t const* l) {
            return static_cast<std::uint32_t>(static_cast<HostList const*>(l->ctx)->events.size());
        },
        [](clap_input_events_t const* l, std::uint32_t index) {
            return &static_cast<HostList const*>(l->ctx)->events[index].header;
        }};
};

/// A block event as its frame, status, data bytes and size.
using Fields = std::array<std::uint32_t, 5>;

/// What one read gives: the block's events and the parameter values written.
struct Read {
    std::vector<Fields> events;
    std::vector<std::pair<std::size_t, float>> values;
};

// Runs the reader once over the host's list for a block of the given length and returns what it
// produced, in order.
Read readAll(HostList const& host, std::uint32_t frames) {
    // Being static, the array still holds entries from earlier reads; only the first count entries
    // belong to this one.
    static std::array<MidiEvent, clap::maxBlockEvents> block{};
    clap::NoteIds ids;
    Read read;
    // The callback appends while the audio scope is active, so the room is taken beforehand. A
    // ninth value would make the vector allocate inside the scope.
    read.values.reserve(8);
    clap::ParameterTarget const target{
        &read.values, [](void* context, std::size_t slot, float value) noexcept {
            static_cast<std::vector<std::pair<std::size_t, float>>*>(context)->emplace_back(slot, value);
        }};
    std::size_t count = 0;
    {
        // The scope covers the reader alone and ends before the loop below, whose push_back
        // allocates.
        kv::test::AudioThreadScope audio("reading a host's events");
        clap::readHostEvents(&host.list, frames, block, count, target, ids);
    }
    for (std::size_t index = 0; index < count; ++index) {
        MidiEvent const& event = block[index];
        read.events.push_back({event.frameOffset, event.status, event.data1, event.data2, event.size});
    }
    return read;
}

// Each case sends one event through a fresh list and expects at most one block event and no
// parameter write.
TEST(HostEvents, NotesAndMidiBecomeBlockEvents) {
    struct Case {
        char const* what;
        AnyEvent event;
        std::uint32_t frames;
        std::vector<Fields> expected;
    };
    // The type and fields are those of a valid note on, so only the foreign space id can be the
    // reason for skipping it.
    AnyEvent otherSpace = noteOn(60, 0, 0.5);
    otherSpace.header.space_id = 7;
    AnyEvent choke = note(CLAP_EVENT_NOTE_CHOKE, 60, 0, 0.5);
    // Velocity 0.5 is 63.5 of 127 and rounds to 64, while 0.001 would round to 0, which MIDI takes
    // as a note off, so a note on gets at least 1. Channels are limited to 0..15, so 20 gives
    // status 0x90 + 15 = 0x9F. Times are limited to the last frame, so 600 in a block of 512
    // becomes 511. Data bytes keep their low 7 bits: 0x85 becomes 0x05. Bytes a short message
    // doesn't use read as 0.
    std::vector<Case> const cases = {
        {"velocity 0.001 is the softest note", noteOn(60, 0, 0.001), 512, {{0, 0x90, 60, 1, 3}}},
        {"velocity 1 is 127", noteOn(60, 0, 1.0), 512, {{0, 0x90, 60, 127, 3}}},
        {"a note off keeps velocity 0", note(CLAP_EVENT_NOTE_OFF, 60, 3, 0.0), 512, {{0, 0x83, 60, 0, 3}}},
        {"channel 20 is channel 15", noteOn(40, 20, 0.5), 512, {{0, 0x9F, 40, 64, 3}}},
        {"channel -1 is channel 0", noteOn(40, -1, 0.5), 512, {{0, 0x90, 40, 64, 3}}},
        {"key -1 is dropped", noteOn(-1, 0, 0.5), 512, {}},
        {"key 128 is dropped", noteOn(128, 0, 0.5), 512, {}},
        {"a late note is on the last frame", noteOn(60, 0, 0.5, 600), 512, {{511, 0x90, 60, 64, 3}}},
        {"a block of no frames starts at 0", noteOn(60, 0, 0.5, 600), 0, {{0, 0x90, 60, 64, 3}}},
        {"a clock is one byte", midi({0xF8, 0x12, 0x34}), 512, {{0, 0xF8, 0, 0, 1}}},
        {"system exclusive is dropped", midi({0xF0, 0x7E, 0x01}), 512, {}},
        {"an undefined system byte is dropped", midi({0xF5, 0, 0}), 512, {}},
        {"a program change is two bytes, data masked",
         midi({0xC3, 0x85, 0x22}),
         512,
         {{0, 0xC3, 0x05, 0, 2}}},
        {"a song position is three bytes", midi({0xF2, 0x01, 0x02}), 512, {{0, 0xF2, 1, 2, 3}}},
        {"a controller keeps both data bytes", midi({0xB1, 7, 0xFF}, 30), 512, {{30, 0xB1, 7, 0x7F, 3}}},
        {"data without a status is dropped", midi({0x40, 1, 2}), 512, {}},
        {"another event space is skipped", otherSpace, 512, {}},
        {"a choke stops its key at once", choke, 512, {{0, MidiEvent::chokeStatus, 60, 0, 3}}},
        {"a choke keeps its channel", note(CLAP_EVENT_NOTE_CHOKE, 61, 9, 0.5, 7), 512,
         {{7, MidiEvent::chokeStatus, 61, 9, 3}}},
        {"a choke for key -1 is all sound off", note(CLAP_EVENT_NOTE_CHOKE, -1, 2, 0.5, 9), 512,
         {{9, 0xB2, 120, 0, 3}}},
        {"a note off for key -1 is all notes off", note(CLAP_EVENT_NOTE_OFF, -1, 4, 0.5), 512,
         {{0, 0xB4, 123, 0, 3}}},
        {"a note off for key -2 is dropped", note(CLAP_EVENT_NOTE_OFF, -2, 4, 0.5), 512, {}},
    };
    for (Case const& test : cases) {
        HostList host;
        host.events.push_back(test.event);
        Read const read = readAll(host, test.frames);
        EXPECT_EQ(read.events, test.expected) << test.what;
        EXPECT_TRUE(read.values.empty()) << test.what;
    }
}

/// Channel -1 on a note off or choke matches all 16 channels.
TEST(HostEvents, WildcardChannelsEndNotesOnEveryChannel) {
    // One event with channel -1 must become 16 block events in channel order. The function gives
    // the event expected for each channel. A choke has one fixed status, so its channel travels in
    // the second data byte, while the others carry it in the low four bits of the status.
    struct Case {
        AnyEvent event;
        std::function<Fields(std::uint32_t channel)> expected;
    };
    for (Case const& test :
         {Case{note(CLAP_EVENT_NOTE_OFF, 60, -1, 0.5), [](std::uint32_t c) { return Fields{0, 0x80 | c, 60, 64, 3}; }},
          Case{note(CLAP_EVENT_NOTE_CHOKE, 60, -1, 0.5),
               [](std::uint32_t c) { return Fields{0, MidiEvent::chokeStatus, 60, c, 3}; }},
          Case{note(CLAP_EVENT_NOTE_OFF, -1, -1, 0.5), [](std::uint32_t c) { return Fields{0, 0xB0 | c, 123, 0, 3}; }},
          Case{note(CLAP_EVENT_NOTE_CHOKE, -1, -1, 0.5),
               [](std::uint32_t c) { return Fields{0, 0xB0 | c, 120, 0, 3}; }}}) {
        HostList host;
        host.events.push_back(test.event);
        Read const read = readAll(host, 512);
        // An assertion, as the loop below indexes 16 entries. The message is the expected status
        // byte, which helps tell the cases apart.
        ASSERT_EQ(read.events.size(), 16u) << test.expected(0)[1];
        for (std::uint32_t channel = 0; channel < 16; ++channel)
            EXPECT_EQ(read.events[channel], test.expected(channel));
    }
}

/// A note off or choke naming a note id (key and channel -1) ends the note started with
/// that id and no other; an unknown id, or a key, channel or port that the note does not
/// have, ends nothing.
TEST(HostEvents, NoteIdsEndTheirOwnNoteOnly) {
    // Gives a note event an id and a port. The default port -1 matches the note's port whatever it
    // is.
    auto const withId = [](AnyEvent event, std::int32_t id, std::int16_t port = -1) {
        event.note.note_id = id;
        event.note.port_index = port;
        return event;
    };
    HostList host;
    // The first two events start notes 5 and 6, and the next two end them by id alone, so the
    // reader has to supply key and channel: id 5 gives 0x82 with key 60. The following four yield
    // nothing: id 9 is unknown, key 60 and channel 2 are not those of note 6, and port 1 is not
    // that of note 5. The last choke names note 6 in full and yields a second choke, although that
    // note was choked before.
    host.events = {withId(noteOn(60, 2, 0.5), 5, 0),
                   withId(noteOn(64, 3, 0.5), 6, 0),
                   withId(note(CLAP_EVENT_NOTE_OFF, -1, -1, 0.0), 5),
                   withId(note(CLAP_EVENT_NOTE_CHOKE, -1, -1, 0.0), 6),
                   withId(note(CLAP_EVENT_NOTE_OFF, -1, -1, 0.0), 9),
                   withId(note(CLAP_EVENT_NOTE_OFF, 60, -1, 0.0), 6),
                   withId(note(CLAP_EVENT_NOTE_OFF, -1, 2, 0.0), 6),
                   withId(note(CLAP_EVENT_NOTE_OFF, -1, -1, 0.0), 5, 1),
                   withId(note(CLAP_EVENT_NOTE_CHOKE, 64, 3, 0.0), 6, 0)};
    Read const read = readAll(host, 512);
    EXPECT_EQ(read.events, (std::vector<Fields>{{0, 0x92, 60, 64, 3},
                                                {0, 0x93, 64, 64, 3},
                                                {0, 0x82, 60, 0, 3},
                                                {0, MidiEvent::chokeStatus, 64, 3, 3},
                                                {0, MidiEvent::chokeStatus, 64, 3, 3}}));
}

/// The table keeps the newest ids: once full, a new id takes the oldest one's place.
TEST(HostEvents, NoteIdsKeepTheNewest) {
    clap::NoteIds ids;
    // Stores ids 0 to capacity, one more than the table holds, so that only id 0 is pushed out.
    // The last two arguments are channel and key.
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(clap::NoteIds::capacity) + 1; ++id)
        ids.remember(id, 0, 1, static_cast<std::int16_t>(id % 128));
    EXPECT_EQ(ids.find(0), nullptr);
    ASSERT_NE(ids.find(1), nullptr);
    EXPECT_EQ(ids.find(1)->key, 1);
    ids.remember(1, 0, 4, 70);
    EXPECT_EQ(ids.find(1)->channel, 4) << "an id used again names its newest note";
    EXPECT_EQ(ids.find(1)->key, 70);
    // CLAP uses -1 for a note without an id, so it must not find an entry.
    EXPECT_EQ(ids.find(-1), nullptr);
    ids.clear();
    EXPECT_EQ(ids.find(1), nullptr);
}

// Values reach the target in the order of the host's list, not of the slots: slot 5 comes before
// slot 0. The id 12345 belongs to no slot and is dropped, and 1.5 is passed on without being
// limited to 0..1.
TEST(HostEvents, ParameterValuesGoToTheirSlotsInOrder) {
    HostList host;
    host.events = {paramValue(kv::host::parameters::clapIdOf(5), 0.25), paramValue(12345, 0.5),
                   paramValue(kv::host::parameters::clapIdOf(0), 1.5), noteOn(60, 0, 0.5)};
    Read const read = readAll(host, 64);
    EXPECT_EQ(read.values, (std::vector<std::pair<std::size_t, float>>{{5, 0.25f}, {0, 1.5f}}));
    EXPECT_EQ(read.events.size(), 1u);
}

TEST(HostEvents, TheBlockHoldsAtMost1024NotesAndValuesStillApply) {
    HostList host;
    // Adds one note more than the block holds, each at its own frame. The last one kept is index
    // 1023, at frame 1023 with key 1023 % 128 = 127.
    for (std::size_t index = 0; index <= clap::maxBlockEvents; ++index) {
        host.events.push_back(
            noteOn(static_cast<std::int16_t>(index % 128), 0, 0.5, static_cast<std::uint32_t>(index)));
    }
    // The block is full by now, so this clock is dropped too, but the parameter value after it
    // takes no place in the block and must still arrive.
    host.events.push_back(midi({0xF8, 0, 0}));
    host.events.push_back(paramValue(kv::host::parameters::clapIdOf(2), 1.0));
    // The block is longer than the latest event time, 1024, so no time is moved to the last frame
    // and the check of frame 1023 means something.
    Read const read = readAll(host, 2048);
    ASSERT_EQ(read.events.size(), clap::maxBlockEvents);
    EXPECT_EQ(read.events.back(), (Fields{1023, 0x90, 1023 % 128, 64, 3}));
    EXPECT_EQ(read.values, (std::vector<std::pair<std::size_t, float>>{{2, 1.0f}}));
}

// Without a list the reader leaves the count alone: the 3 passed in stands for events already in
// the block. The empty target is not called.
TEST(HostEvents, NoListIsAnEmptyBlock) {
    std::array<MidiEvent, clap::maxBlockEvents> block{};
    std::size_t count = 3;
    clap::NoteIds ids;
    clap::readHostEvents(nullptr, 512, block, count, {}, ids);
    EXPECT_EQ(count, 3u);
}

// A field counts only when its flag is set; otherwise the defaults apply: 120 bpm, 4/4, position
// 0, stopped. The expected numbers have exact binary forms, so they are compared without a
// tolerance.
TEST(HostEvents, TransportTakesWhatTheHostGives) {
    struct Case {
        char const* what;
        clap_event_transport_t transport;
        kv::Transport expected;
    };
    clap_event_transport_t beatOnly{};
    beatOnly.flags = CLAP_TRANSPORT_HAS_BEATS_TIMELINE;
    beatOnly.song_pos_beats = CLAP_BEATTIME_FACTOR;  // one beat
    beatOnly.tempo = 90.0;                           // not flagged: unused
    // The signature has no flag here either, so 4/4 is expected and not 3/8.
    beatOnly.tsig_num = 3;
    beatOnly.tsig_denom = 8;
    clap_event_transport_t full{};
    full.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                 CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                 CLAP_TRANSPORT_IS_PLAYING;
    full.tempo = 90.0;
    full.tsig_num = 7;
    full.tsig_denom = 8;
    // CLAP gives positions as fixed-point integers, so six and a half factors are 6.5 beats. The
    // seconds below become a sample position at the rate passed in: 1.5 × 48000 = 72000.
    full.song_pos_beats = 6 * CLAP_BEATTIME_FACTOR + CLAP_BEATTIME_FACTOR / 2;
    full.song_pos_seconds = 3 * CLAP_SECTIME_FACTOR / 2;  // 1.5 s
    std::vector<Case> const cases = {
        {"one beat, nothing else", beatOnly, {120.0, 4, 4, 1.0, 0, false}},
        {"everything", full, {90.0, 7, 8, 6.5, 72000, true}},
        {"nothing", clap_event_transport_t{}, {120.0, 4, 4, 0.0, 0, false}},
    };
    for (Case const& test : cases) {
        kv::Transport const clock = clap::transportOf(test.transport, 48000.0);
        EXPECT_EQ(clock.tempoBpm, test.expected.tempoBpm) << test.what;
        EXPECT_EQ(clock.numerator, test.expected.numerator) << test.what;
        EXPECT_EQ(clock.denominator, test.expected.denominator) << test.what;
        EXPECT_EQ(clock.beatPosition, test.expected.beatPosition) << test.what;
        EXPECT_EQ(clock.samplePosition, test.expected.samplePosition) << test.what;
        EXPECT_EQ(clock.playing, test.expected.playing) << test.what;
    }
}

}  // namespace
