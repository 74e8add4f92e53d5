/*
 * Checks how audio settings are read from JSON, written back to it and used to filter MIDI
 * sources. Each text is parsed as JSON before Settings::fromJson sees it, so the cases are about
 * values of the wrong type or range, not about broken syntax. A bad value costs only its own
 * field, which falls back to its default while the others are still read.
 */
#include "kv/audio/Settings.h"

#include <gtest/gtest.h>

#include "kv/base/Json.h"

using kv::json;
using kv::audio::Settings;

namespace {

Settings readSettings(char const* text) { return Settings::fromJson(json::parse(text)); }

}  // namespace

TEST(AudioSettings, ReadsInputChannelsAsDistinctSortedIntegersUpToEight) {
    struct Case {
        char const* text;
        std::vector<int> channels;
    };
    // Entries are judged one by one: in the first row 2.5 is no integer, -1 and 300 are out of
    // range and "4" is text, which leaves 3 and 1, sorted and without the repeat. 255 is the
    // highest number kept. An empty result becomes {0}, so the list is not left without a channel,
    // and of ten good entries the first eight stay.
    Case const cases[] = {
        {R"({"inputChannels": [3, 1, 3, 2.5, -1, 300, "4"]})", {1, 3}},
        {R"({"inputChannels": []})", {0}},
        {R"({})", {0}},
        {R"({"inputChannels": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]})", {0, 1, 2, 3, 4, 5, 6, 7}},
        {R"({"inputChannels": [255, 256, 1e300, 18446744073709551615]})", {255}},
        {R"({"inputChannels": 2})", {0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readSettings(c.text).inputChannels, c.channels);
    }
}

TEST(AudioSettings, TakesEachKeyOnlyWithItsTypeAndRange) {
    struct Case {
        char const* text;
        double sampleRate;
        int bufferSize;
    };
    // A buffer size must be a JSON integer, so 128.0 reads as 0 although it is whole. 8192 is
    // accepted and 10000 is not. A rate may have a fraction, but a negative or a quoted one gives
    // 0.
    Case const cases[] = {
        {R"({"bufferSize": 128, "sampleRate": 44100})", 44100.0, 128},
        {R"({"bufferSize": 128.0, "sampleRate": -1})", 0.0, 0},
        {R"({"bufferSize": 10000, "sampleRate": "48000"})", 0.0, 0},
        {R"({"bufferSize": 8192, "sampleRate": 96000.5})", 96000.5, 8192},
        {R"({"bufferSize": 1e20, "sampleRate": 1e300})", 1e300, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        Settings const settings = readSettings(c.text);
        EXPECT_EQ(settings.sampleRate, c.sampleRate);
        EXPECT_EQ(settings.bufferSize, c.bufferSize);
    }
    // The number under "input" leaves that text empty without disturbing "output", and the unknown
    // key is ignored. The MIDI list loses its empty, non-text and repeated entries.
    Settings const named = readSettings(R"({"driver": "JACK", "input": 3, "output": "system",
        "feedbackConfirmed": true, "midiInputsOff": ["a", "", 7, "a", "b"], "extra": 1})");
    EXPECT_EQ(named.driver, "JACK");
    EXPECT_EQ(named.input, "");
    EXPECT_EQ(named.output, "system");
    EXPECT_TRUE(named.feedbackConfirmed);
    EXPECT_EQ(named.midiInputsOff, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(readSettings(R"({"feedbackConfirmed": 1})").feedbackConfirmed);
}

TEST(AudioSettings, ADocumentThatIsNotAnObjectReadsAsTheDefaults) {
    for (char const* text : {"[1, 2]", "null", "\"audio\"", "42"}) EXPECT_EQ(readSettings(text), Settings{}) << text;
}

TEST(AudioSettings, WritesAllEightKeysAndReadsThemBack) {
    EXPECT_EQ(Settings{}.toJson(), json::parse(R"({"driver": "", "input": "", "output": "", "inputChannels": [0],
        "sampleRate": 0.0, "bufferSize": 0, "feedbackConfirmed": false, "midiInputsOff": []})"));
    Settings chosen;
    chosen.driver = "ALSA";
    chosen.input = "hw:USB Audio,0";
    chosen.output = "hw:HDA Intel PCH,0";
    chosen.inputChannels = {1, 3};
    chosen.sampleRate = 44100.0;
    chosen.bufferSize = 64;
    chosen.feedbackConfirmed = true;
    chosen.midiInputsOff = {"Keys:Keys MIDI 1"};
    // Going through dumped text also tests the number types: a buffer size written as 64.0 would
    // be refused on reading.
    EXPECT_EQ(Settings::fromJson(json::parse(chosen.toJson().dump())), chosen);
}

TEST(AudioSettings, ListensToEveryMidiSourceTheUserDidNotSwitchOff) {
    Settings settings;
    settings.midiInputsOff = {"Pedal"};
    EXPECT_TRUE(kv::audio::listensTo(settings, "Keys"));
    EXPECT_FALSE(kv::audio::listensTo(settings, "Pedal"));
    // Names are compared with their case, so "pedal" is another source than "Pedal".
    EXPECT_TRUE(kv::audio::listensTo(settings, "pedal"));
    EXPECT_EQ(kv::audio::midiInputs(settings, {"Keys", "Pedal"}),
              json::parse(R"([{"name": "Keys", "enabled": true}, {"name": "Pedal", "enabled": false}])"));
    EXPECT_EQ(kv::audio::midiInputs(settings, {}), json::array());
}
