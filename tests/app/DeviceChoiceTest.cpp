/*
 * Checks, on plain values and without sound hardware, how saved settings and the device lists of
 * the moment become a driver, an input, an output and a reason for silence. Most of it is tables:
 * a row holds the input beside the expected answer, and a trace or message names the row that
 * fails. The tests share two small builders and no state, so they can run in any order.
 */
#include "kv/audio/DeviceChoice.h"

#include <gtest/gtest.h>

using kv::audio::Choice;
using kv::audio::DriverDevices;
using kv::audio::Settings;
using kv::audio::Silence;

namespace {

// The fields are driver, inputs, outputs, default input, default output. The interface has one
// name in both lists while the default pair has two, so a case can tell a device found by name or
// by shared hardware from a default.
DriverDevices laptop() {
    return {"CoreAudio", {"MacBook Pro Microphone", "USB Interface"}, {"MacBook Pro Speakers", "USB Interface"},
            "MacBook Pro Microphone", "MacBook Pro Speakers"};
}

// An empty input or output stands for nothing saved. Feedback stays unconfirmed unless a case asks
// for it, so a built-in pair gives feedbackRisk by default.
Settings saved(std::string driver, std::string input, std::string output, bool confirmed = false) {
    Settings settings;
    settings.driver = std::move(driver);
    settings.input = std::move(input);
    settings.output = std::move(output);
    settings.feedbackConfirmed = confirmed;
    return settings;
}

}  // namespace

TEST(DeviceChoice, ChoosesFromTheSavedSettingsAndWhatIsThereNow) {
    DriverDevices const jackDown{"JACK", {}, {}, "", ""};
    // No defaults are given, so an expected ALSA device can come from nothing but the order of the
    // lists: the first entry, which is a built-in one.
    DriverDevices const alsa{"ALSA", {"hw:HDA Intel PCH,0", "hw:USB Audio,0"}, {"hw:HDA Intel PCH,0", "hw:USB Audio,0"},
                             "", ""};
    DriverDevices const pulse{"PulseAudio", {"Default"}, {"Default"}, "Default", "Default"};
    struct Case {
        char const* what;
        std::optional<Settings> saved;
        std::vector<DriverDevices> drivers;
        Choice expected;
    };
    // A missing output is replaced, a missing input is not. With "USB Interface" and "Gone" saved,
    // the output falls back to the default speakers; with the input "Gone", the input stays empty
    // and the result is inputMissing, so no other microphone opens unasked. A saved input is also
    // dropped when its driver is gone, even if the driver chosen instead lists the same name.
    Case const cases[] = {
        {"no drivers", std::nullopt, {}, {"", "", "", Silence::none}},
        {"laptop, nothing saved: built-in pair", std::nullopt, {laptop()},
         {"CoreAudio", "MacBook Pro Microphone", "MacBook Pro Speakers", Silence::feedbackRisk}},
        {"laptop, feedback confirmed", saved("CoreAudio", "", "", true), {laptop()},
         {"CoreAudio", "MacBook Pro Microphone", "MacBook Pro Speakers", Silence::none}},
        {"saved interface", saved("CoreAudio", "USB Interface", "USB Interface"), {laptop()},
         {"CoreAudio", "USB Interface", "USB Interface", Silence::none}},
        {"saved output gone: the default output", saved("CoreAudio", "USB Interface", "Gone"), {laptop()},
         {"CoreAudio", "USB Interface", "MacBook Pro Speakers", Silence::none}},
        {"saved input gone", saved("CoreAudio", "Gone", "USB Interface"), {laptop()},
         {"CoreAudio", "", "USB Interface", Silence::inputMissing}},
        {"saved driver gone with an input", saved("ASIO", "USB Interface", "USB Interface"), {laptop()},
         {"CoreAudio", "", "USB Interface", Silence::inputMissing}},
        {"an output of the same hardware pairs with its input", saved("CoreAudio", "", "USB Interface"), {laptop()},
         {"CoreAudio", "USB Interface", "USB Interface", Silence::none}},
        // Linux: a stopped JACK server lists nothing, so the first driver with an output.
        {"nothing saved, JACK down", std::nullopt, {jackDown, pulse, alsa},
         {"PulseAudio", "Default", "Default", Silence::none}},
        {"saved driver gone, JACK down", saved("OSS", "", ""), {jackDown, alsa},
         {"ALSA", "hw:HDA Intel PCH,0", "hw:HDA Intel PCH,0", Silence::feedbackRisk}},
        {"saved JACK though it lists nothing", saved("JACK", "", ""), {jackDown, alsa}, {"JACK", "", "", Silence::none}},
        {"no driver lists an output", std::nullopt, {jackDown}, {"JACK", "", "", Silence::none}},
        {"no default input: the first input", std::nullopt, {{"X", {"In A", "In B"}, {"Out"}, "", ""}},
         {"X", "In A", "Out", Silence::none}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kv::audio::choose(c.saved, c.drivers), c.expected);
    }
}

TEST(DeviceChoice, TellsBuiltInDevicesByTheirNameOrItsParenthesisedPart) {
    struct Case {
        char const* name;
        bool builtIn;
    };
    // Text in parentheses decides in place of the words before it: "MacBook Pro Speakers" is built
    // in, but with "(2)" after it the part looked at is "2", which is not. Upper and lower case
    // count the same, as "BUILT-IN OUTPUT" shows.
    Case const cases[] = {
        {"MacBook Pro Speakers", true},
        {"Speakers (Realtek High Definition Audio)", true},
        {"Microphone (Realtek High Definition Audio)", true},
        {"MacBook Pro Speakers (2)", false},
        {"Rode Podcaster microphone", false},
        {"Microphone", true},
        {"Microphone Array (Intel Smart Sound)", true},
        {"microphone array 2", true},
        {"hw:HDA Intel PCH,0", true},
        {"hw:HDA Intel HDMI,3", true},
        {"hw:USB Audio CODEC,0", false},
        {"Scarlett 2i2 ()", false},
        {"BUILT-IN OUTPUT", true},
    };
    for (Case const& c : cases) EXPECT_EQ(kv::audio::looksBuiltIn(c.name), c.builtIn) << c.name;
}

TEST(DeviceChoice, PairsDevicesOfOneHardwareAndKnowsWhichRunOnSeparateClocks) {
    // Both views cover a whole literal, so data() in the table below gives a terminated string; a
    // view of part of a string would not.
    std::string_view const speakers = "Speakers (Realtek High Definition Audio)";
    std::string_view const microphone = "Microphone (Realtek High Definition Audio)";
    EXPECT_TRUE(kv::audio::sameHardware(speakers, microphone));
    EXPECT_TRUE(kv::audio::sameHardware("USB Interface", "USB Interface"));
    // The parts in parentheses are compared exactly: "A" and "a" are different hardware.
    EXPECT_FALSE(kv::audio::sameHardware("Speakers (A)", "Microphone (a)"));
    EXPECT_FALSE(kv::audio::sameHardware("USB Interface", "Speakers"));
    struct Case {
        char const* driver;
        char const* input;
        char const* output;
        bool separate;
    };
    // Separate clocks need two named devices of different hardware. An empty input gives false,
    // and so does a shared "(Box)"; under "asio" and "Jack" even two different interfaces count as
    // one clock.
    Case const cases[] = {
        {"Windows Audio", microphone.data(), speakers.data(), false},
        {"ALSA", "hw:USB Audio,0", "hw:HDA Intel PCH,0", true},
        {"ALSA", "hw:HDA Intel PCH,0", "hw:HDA Intel PCH,0", false},
        {"ALSA", "hw:USB Audio,0", "hw:Other USB,0", true},
        {"asio", "Interface A", "Interface B", false},
        {"Jack", "Interface A", "Interface B", false},
        {"CoreAudio", "", "Interface B", false},
        {"CoreAudio", "Mic (Box)", "Out (Box)", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + c.input + " -> " + c.output);
        EXPECT_EQ(kv::audio::separateClocks(c.driver, c.input, c.output), c.separate);
    }
}

TEST(DeviceChoice, NamesEachSilence) {
    EXPECT_EQ(kv::audio::silenceName(Silence::none), "none");
    EXPECT_EQ(kv::audio::silenceName(Silence::inputMissing), "inputMissing");
    EXPECT_EQ(kv::audio::silenceName(Silence::feedbackRisk), "feedbackRisk");
    EXPECT_EQ(kv::audio::silenceName(Silence::permissionDenied), "permissionDenied");
    // A value outside the enumerators still gets a usable name.
    EXPECT_EQ(kv::audio::silenceName(static_cast<Silence>(7)), "none");
}
