/*
 * Tests MIDI input from the names a caller wants to hear to the events that come out. The usual
 * path is to script the sources in a ScriptedMidi, build a MidiInputs on it, choose sources with
 * listen, push raw bytes in with send and take the events with drain. Messages wait in a queue
 * between send and drain, and the tests look at what is refused, lost or reordered on the way. The
 * ScriptedMidi also records which ports were opened and how many are still open, so it has to
 * outlive the object under test. The last two tests cover the sound card that wraps the inputs and
 * the trimming of ALSA port names.
 */
#include "kv/app/MidiInputs.h"

#include <gtest/gtest.h>

#include <array>

#include "AudioThreadGuard.h"
#include "ScriptedDrivers.h"
#include "kv/app/DriverSoundCard.h"

using kv::MidiEvent;
using kv::app::MidiInputs;
using kv::test::ScriptedMidi;

namespace {

// The result works on `midi` by reference, so the caller declares `midi` first.
std::unique_ptr<MidiInputs> inputsOn(ScriptedMidi& midi) {
    return std::make_unique<MidiInputs>(std::make_unique<kv::test::ScriptedMidiSystem>(midi));
}

/// Drains under the allocation guard, as the audio thread would.
std::vector<MidiEvent> drain(MidiInputs& inputs, std::size_t room = 1024) {
    // The full room is allocated before the guard starts and the vector is cut to the count after
    // it ends, so just the call to take runs under the guard. `room` also limits how many events
    // one call can return.
    std::vector<MidiEvent> events(room);
    std::size_t count = 0;
    {
        kv::test::AudioThreadScope audio("MidiInputs::take");
        count = inputs.take(events);
    }
    events.resize(count);
    return events;
}

// Numbered from 0: names(3) ends with "Source 2".
std::vector<std::string> names(std::size_t count) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back("Source " + std::to_string(i));
    return list;
}

}  // namespace

TEST(MidiInputs, KeepsMessagesWhoseLengthFitsTheirStatusAndDropsTheRest) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::optional<MidiEvent> event;  // frame 0, status, data 1, data 2, count
    };
    // The status decides how many bytes count. {0xC3, 5, 99} becomes a two-byte message with data
    // 2 left at 0, while {0x90, 60} is one byte short and dropped. Four bytes are dropped whole,
    // even when the first three would make a valid note-on.
    Case const cases[] = {
        {{0x90, 60, 100}, MidiEvent{0, 0x90, 60, 100, 3}},
        {{0x90, 60}, std::nullopt},                          // a truncated note-on
        {{0xC3, 5}, MidiEvent{0, 0xC3, 5, 0, 2}},
        {{0xC3, 5, 99}, MidiEvent{0, 0xC3, 5, 0, 2}},        // the extra byte is not kept
        {{0xD0, 0xFF}, std::nullopt},                        // a data byte past 127 is refused
        {{0xEF, 0x80, 0x01}, std::nullopt},
        {{0xB0, 0x07, 0x80}, std::nullopt},
        {{0xEF, 0x7F, 0x01}, MidiEvent{0, 0xEF, 0x7F, 1, 3}},
        {{0xC3, 5, 0xFF}, MidiEvent{0, 0xC3, 5, 0, 2}},     // a byte past the message is not read
        {{0xFA}, MidiEvent{0, 0xFA, 0, 0, 1}},               // start
        {{0xF6, 1}, MidiEvent{0, 0xF6, 0, 0, 1}},
        {{0xF1, 0x25}, MidiEvent{0, 0xF1, 0x25, 0, 2}},
        {{0xF3}, std::nullopt},
        {{0xF2, 1, 2}, MidiEvent{0, 0xF2, 1, 2, 3}},
        {{0xF0, 1, 0xF7}, std::nullopt},                     // system exclusive
        {{0xF4}, std::nullopt},
        {{0xF5}, std::nullopt},
        {{0xF7}, std::nullopt},
        {{0x40, 1, 2}, std::nullopt},                        // no status bit
        {{0x90, 60, 100, 0}, std::nullopt},                  // longer than 3 bytes
        {{}, std::nullopt},
    };
    ScriptedMidi midi;
    midi.sources = {"Keys"};
    auto inputs = inputsOn(midi);
    inputs->listen({"Keys"});
    // Without an open port the sends below would have nowhere to go.
    ASSERT_EQ(midi.opened.size(), 1u);
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        midi.send(0, c.bytes);
        // Draining after each send keeps one case's event from being counted in the next.
        auto const events = drain(*inputs);
        ASSERT_EQ(events.size(), c.event ? 1u : 0u);
        if (!c.event) continue;
        EXPECT_EQ(events[0].frameOffset, 0u);
        EXPECT_EQ(events[0].status, c.event->status);
        EXPECT_EQ(events[0].data1, c.event->data1);
        EXPECT_EQ(events[0].data2, c.event->data2);
        EXPECT_EQ(events[0].size, c.event->size);
    }
}

TEST(MidiInputs, ARingHolds512MessagesAndAFullOutputLeavesTheRestQueued) {
    ScriptedMidi midi;
    midi.sources = {"Keys"};
    auto inputs = inputsOn(midi);
    inputs->listen({"Keys"});
    // Nothing is drained meanwhile, so the ring fills after 512 messages and the later ones are
    // lost, not the older ones. The remainder by 128 keeps the value a valid data byte.
    for (int i = 0; i < 600; ++i) midi.send(0, {0xB0, 7, static_cast<unsigned char>(i % 128)});
    EXPECT_TRUE(drain(*inputs, 0).empty());  // an empty span takes nothing
    auto const first = drain(*inputs, 500);
    ASSERT_EQ(first.size(), 500u);
    // 499 % 128 is 115, the value sent with message 499, so the events came out in order from the
    // first one.
    EXPECT_EQ(first[499].data2, 499 % 128);
    auto const rest = drain(*inputs);
    ASSERT_EQ(rest.size(), 12u);  // 512 arrived, 88 were lost
    EXPECT_EQ(rest.back().data2, 511 % 128);
}

TEST(MidiInputs, EventsComeSlotBySlotInArrivalOrder) {
    ScriptedMidi midi;
    midi.sources = {"A", "B", "C"};
    auto inputs = inputsOn(midi);
    inputs->listen({"A", "B", "C"});
    // The first data byte numbers the expected order. Sent as C, B, A, C, the events come out as
    // A, B, C, C: arrival order holds within a source, not between sources.
    midi.send(2, {0x92, 3, 1});
    midi.send(1, {0x91, 2, 1});
    midi.send(0, {0x90, 1, 1});
    midi.send(2, {0x92, 4, 1});
    auto const events = drain(*inputs);
    std::vector<int> order;
    for (MidiEvent const& e : events) order.push_back(e.data1);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MidiInputs, KeepsAtMostSixteenSourcesOpenAndClosesOnlyThoseDropped) {
    ScriptedMidi midi;
    midi.sources = names(17);
    auto inputs = inputsOn(midi);
    // With 16 slots, the seventeenth name, "Source 16", is left out.
    inputs->listen(names(17));
    EXPECT_EQ(midi.openPorts(), 16u);
    EXPECT_EQ(inputs->slotNames(), names(16));

    // Dropping one closes just that port; its queued message still arrives.
    midi.send(3, {0x90, 64, 1});
    auto kept = names(16);
    kept.erase(kept.begin() + 3);
    inputs->listen(kept);
    EXPECT_EQ(midi.openPorts(), 15u);
    // `opened` keeps counting ports that have closed since, so 16 here means that the kept sources
    // were left alone and not reopened.
    EXPECT_EQ(midi.opened.size(), 16u);  // nothing reopened
    EXPECT_EQ(drain(*inputs).size(), 1u);
    // The freed slot stays in place with an empty name; the slots after it do not move up.
    EXPECT_EQ(inputs->slotNames()[3], "");

    // A new name takes the first free slot.
    kept.push_back("Source 16");
    // Fifteen kept names and one new one fill the 16 slots exactly, and slot 3 is the one that is
    // free.
    inputs->listen(kept);
    EXPECT_EQ(inputs->slotNames()[3], "Source 16");

    inputs->listen({});
    EXPECT_EQ(midi.openPorts(), 0u);
}

TEST(MidiInputs, OpensARepeatedNameOnceAndTheFirstOfTwoEqualSources) {
    ScriptedMidi midi;
    midi.sources = {"Pedal", "Keys", "Keys", ""};
    auto inputs = inputsOn(midi);
    // A source without a name is not listed, but two sources with the same name both are.
    EXPECT_EQ(inputs->sources(), (std::vector<std::string>{"Pedal", "Keys", "Keys"}));
    inputs->listen({"Keys", "Keys", "Missing"});
    ASSERT_EQ(midi.opened.size(), 1u);
    // Index 1 is the first "Keys". Asking for the name twice does not open the second one, and
    // "Missing" is passed over.
    EXPECT_EQ(midi.opened[0].source, 1u);
}

TEST(MidiInputs, ASourceThatRefusesToOpenIsSkippedAndTheRestStillOpen) {
    ScriptedMidi midi;
    midi.sources = {"Broken", "Keys"};
    midi.refused = {"Broken"};
    auto inputs = inputsOn(midi);
    inputs->listen({"Broken", "Keys"});
    // The refused source uses up no slot, so "Keys" lands in the first.
    EXPECT_EQ(inputs->slotNames()[0], "Keys");
    EXPECT_EQ(midi.openPorts(), 1u);
}

TEST(MidiInputs, WithoutTheLibraryNothingIsListedOrOpened) {
    ScriptedMidi midi;
    midi.sources = {"Keys"};
    midi.fails = true;
    auto inputs = inputsOn(midi);
    // A failing library shows up as an empty list, and listening and draining stay valid calls
    // that do nothing.
    EXPECT_TRUE(inputs->sources().empty());
    inputs->listen({"Keys"});
    EXPECT_TRUE(midi.opened.empty());
    EXPECT_TRUE(drain(*inputs).empty());
}

TEST(MidiInputs, TheCardListsOpensAndDrainsItsSources) {
    ScriptedMidi midi;
    midi.sources = {"Keys"};
    // No audio system is passed, which is why the scan further down finds nothing while MIDI still
    // works.
    auto card = kv::app::soundCardOn(nullptr, std::make_unique<kv::test::ScriptedMidiSystem>(midi));
    EXPECT_EQ(card->midiInputs(), std::vector<std::string>{"Keys"});
    EXPECT_TRUE(card->scan().empty());
    card->listenToMidi({"Keys"});
    midi.send(0, {0xC0, 3});
    // A fixed array, so that nothing is allocated under the guard.
    std::array<MidiEvent, 4> events{};
    std::size_t count = 0;
    {
        kv::test::AudioThreadScope audio("SoundCard::takeMidi");
        count = card->takeMidi(events);
    }
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(events[0].status, 0xC0);
    // Reset here, while `midi` is still alive to be asked about its ports.
    card.reset();
    EXPECT_EQ(midi.openPorts(), 0u);  // the card closes every port as it goes
}

TEST(MidiInputs, AlsaSourcesAreListedWithoutTheirChangingPortNumbers) {
    struct Case {
        char const* name;
        char const* listed;
    };
    // A suffix is cut only when it is a space, digits, a colon and digits at the very end.
    // "Synth20:0" lacks the space and "Synth 20:x" the last digits, so both stay whole, while "
    // 1:2" is nothing but suffix and becomes empty.
    Case const cases[] = {
        {"Keys:Keys MIDI 1 20:0", "Keys:Keys MIDI 1"},
        {"Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0"},
        {"Pedal 128:12", "Pedal"},
        {"kvtest keys:keys", "kvtest keys:keys"},
        {"Synth 20:x", "Synth 20:x"},
        {"Synth20:0", "Synth20:0"},
        {" 1:2", ""},
        {"1:2", "1:2"},
        {"", ""},
    };
    for (Case const& c : cases) EXPECT_EQ(kv::app::withoutPortNumbers(c.name), c.listed) << c.name;
}
