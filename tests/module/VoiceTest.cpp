/*
 * Checks how kv::voiceFactory turns a base module's factory plus a Voice row of settings and files
 * into a factory for a new module, and holds the shipped voices to a table written out by hand.
 * The VoiceFactory tests use two tiny modules defined here, so their expected ranges, defaults and
 * slots can be read off this code. The VoiceLineup tests instead go through
 * ModuleRegistry::withBuiltIns, and a voice whose base module is not built in is noted or skipped
 * there rather than failed. A Voice holds spans, so the arrays behind its settings and files have
 * to outlive it. Several tests also make a plain instance of the base to show that dressing it
 * changed nothing in the base itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Measures.h"
#include "ModuleRunner.h"
#include "kv/base/Json.h"
#include "kv/module/AssetContext.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/Manifest.h"
#include "kv/module/Voice.h"
#include "kv/registry/ModuleRegistry.h"

namespace {

using kv::ModuleFactory;
using kv::ModuleInstance;
using kv::Param;
using kv::Voice;
using kv::VoiceSetting;

/// A base module with a choice, a smoothed knob, the framework mix control and two
/// asset slots, the second with a default file of its own.
struct KnobModule {
    static constexpr std::string_view kinds[] = {"cab"};
    // The two slots differ on purpose: "a" has no default path and "b" has one. With a single
    // voice file, the tests can then see slot 0 replaced and slot 1 keeping "own.json". Two is
    // also the limit that the three-file cases go over.
    static constexpr kv::AssetSlot slots[2] = {
        {.id = "a", .name = "A", .kinds = kinds},
        {.id = "b", .name = "B", .kinds = kinds, .defaultPath = "own.json"}};
    static constexpr std::string_view tags[] = {"knobs"};
    static constexpr std::string_view voices[] = {"A", "B", "C", "D", "E"};
    // Several fields are the opposite of what voiceOn sets, so a test can tell which side a value
    // came from: this module is unlisted while the voice is listed, and the channel counts left
    // out here come out as 2 while the voice says 1. Turning mixControl on makes "mix" a framework
    // parameter, which a voice may not set.
    static inline kv::ModuleInfo const info{.id = "test.knobs",
                                            .name = "Knobs",
                                            .category = "drive",
                                            .tags = tags,
                                            .description = "A base.",
                                            .face = "faces/knobs.json",
                                            .mixControl = true,
                                            .slots = slots,
                                            .listed = false};
    // Declaration order matters: the manifest check in SettingsStartTheInstanceAndFixedOnesStayPut
    // reads "voice" as params[0] and "drive" as params[1].
    struct Params {
        // Five choices make 0 to 4 the valid values, so a setting of 4 is accepted and 9 is
        // refused. The default of 2 differs from the 3 that a setting of 2.5 snaps to, which keeps
        // the two apart in the tests.
        kv::ChoiceParam voice{{.id = "voice", .name = "Voice", .defaultValue = 2, .choices = voices}};
        // The range runs from 0 to 10, both ends included. The smoothing time is there so that a
        // change of value could glide, which gives the check that a voice's value starts without a
        // ramp something to prove.
        kv::FloatParam drive{
            {.id = "drive", .name = "Drive", .max = 10, .defaultValue = 5, .smoothingSeconds = 0.05}};
    };
    struct Loaded {};
    // The asset hooks are stubs: load produces nothing and use ignores what it is handed. File
    // names such as "x.json" therefore serve only as text to be passed through to the slots.
    static std::unique_ptr<Loaded> load(kv::AssetContext<Params> const&) { return nullptr; }
    void use(std::uint64_t, Loaded*) noexcept {}
    Params params;
    void prepare(kv::ProcessSpec const&) {}
    // Writes the current drive value as a constant to each output channel. The value is read once
    // per channel, so it does not move within a block.
    void process(kv::ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            std::fill_n(context.output.channel(c), context.output.frameCount, params.drive.get());
    }
    void reset() noexcept {}
};

/// A base whose own parameter is called "mix", with no framework mix control.
struct OwnMixModule {
    // Leaves mixControl and slots unset. That makes "mix" an ordinary parameter a voice may set,
    // and makes even one file too many.
    static inline kv::ModuleInfo const info{.id = "test.ownmix", .name = "Own Mix", .category = "delay"};
    struct Params {
        kv::FloatParam mix{{.id = "mix", .name = "Mix", .defaultValue = 0.5f}};
    };
    Params params;
    void prepare(kv::ProcessSpec const&) {}
    void process(kv::ProcessContext&) noexcept {}
    void reset() noexcept {}
};

// Kept at namespace scope so that its address is stable:
// DressesTheBaseDescriptionWithTheVoicesOwnFields compares the data pointer of the finished tags
// with this array.
constexpr std::string_view voiceTags[] = {"dressed", "test"};

// Builds a Voice around the caller's settings and files without copying them, so those arrays must
// stay alive while the Voice is used. An empty category asks for the base module's category.
Voice voiceOn(std::string_view base, std::span<VoiceSetting const> settings,
              std::span<std::string_view const> files = {}, std::string_view category = {}) {
    // One channel in and out contradicts both test modules, which have two. An accepted voice must
    // report 2, the base's ports, and a refused one still reports 1, its own row.
    return Voice{.info = {.id = "test.voice",
                          .version = 3,
                          .name = "Dressed",
                          .category = category,
                          .tags = voiceTags,
                          .description = "Test voice.",
                          .inputChannels = 1,
                          .outputChannels = 1,
                          .face = "faces/gear/dressed.piece.json",
                          .listed = true},
                 .base = base,
                 .settings = settings,
                 .files = files};
}

// One fault is enough to refuse the whole voice, yet checking goes on, so that one run reports all
// the problems. An accepted voice adds no message and gets a working create function; a refused
// one gets neither create nor holder.
TEST(VoiceFactory, ReportsEveryFaultOfAVoiceAndBuildsNothingForIt) {
    // Comparisons of NaN with < or > are false, so a range check written as "below min or above
    // max" would let it through. The NaN case demands that it is refused like any other value
    // outside the range.
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::string const knobs = "voice 'test.voice' sets '";
    struct Case {
        std::string_view what;
        bool ownMix;
        // The vectors own the settings and files, so the spans that voiceOn takes from a case stay
        // valid through its turn of the loop.
        std::vector<VoiceSetting> settings;
        std::vector<std::string_view> files;
        // Expected messages, in the order they must be reported; an empty list marks a voice that
        // must be accepted.
        std::vector<std::string> problems;
    };
    // The last case traces the order: voice 9 lies outside 0 to 4 and gives the first message,
    // drive 1 is fine and gives none, "tone" is unknown and gives the second, and three files for
    // two slots give the third.
    Case const cases[] = {
        {"settings at both ends of their ranges",
         false,
         {{"drive", 0}, {"drive", 10}, {"voice", 4, true}},
         {},
         {}},
        {"one file per slot", false, {}, {"x.json", "y.json"}, {}},
        {"no such parameter",
         false,
         {{"tone", 1}},
         {},
         {knobs + "tone', which 'test.knobs' has no settable parameter for"}},
        {"ids are exact",
         false,
         {{"Drive", 1}},
         {},
         {knobs + "Drive', which 'test.knobs' has no settable parameter for"}},
        {"the framework bypass",
         false,
         {{"bypass", 1}},
         {},
         {knobs + "bypass', which 'test.knobs' has no settable parameter for"}},
        {"the framework mix",
         false,
         {{"mix", 0.5f}},
         {},
         {knobs + "mix', which 'test.knobs' has no settable parameter for"}},
        {"a module's own mix", true, {{"mix", 0.35f}}, {}, {}},
        {"a hair above the maximum", false, {{"drive", 10.001f}}, {}, {knobs + "drive' outside its range"}},
        {"a hair below the minimum", false, {{"drive", -0.0001f}}, {}, {knobs + "drive' outside its range"}},
        {"NaN", false, {{"drive", nan}}, {}, {knobs + "drive' outside its range"}},
        {"one file too many",
         false,
         {},
         {"x.json", "y.json", "z.json"},
         {"voice 'test.voice' gives more files than 'test.knobs' has slots"}},
        {"a file on a module without slots",
         true,
         {},
         {"x.json"},
         {"voice 'test.voice' gives more files than 'test.ownmix' has slots"}},
        {"every fault, settings first and in their order",
         false,
         {{"voice", 9}, {"drive", 1}, {"tone", 1}},
         {"x.json", "y.json", "z.json"},
         {knobs + "voice' outside its range",
          knobs + "tone', which 'test.knobs' has no settable parameter for",
          "voice 'test.voice' gives more files than 'test.knobs' has slots"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.what));
        ModuleFactory const base = c.ownMix ? kv::factoryFor<OwnMixModule>() : kv::factoryFor<KnobModule>();
        Voice voice = voiceOn(base.info.id, c.settings, c.files);
        // The list starts with an unrelated message to show that voiceFactory appends and does not
        // clear. It also shows that the outcome depends on the voice's own faults: the good cases
        // must succeed although the list is not empty.
        std::vector<std::string> problems = {"earlier"};
        ModuleFactory const factory = kv::voiceFactory(voice, base, problems);
        std::vector<std::string> expected = {"earlier"};
        expected.insert(expected.end(), c.problems.begin(), c.problems.end());
        EXPECT_EQ(problems, expected);
        if (c.problems.empty()) {
            EXPECT_TRUE(factory.create);
            EXPECT_NE(factory.holder, nullptr);
            continue;
        }
        // A refused voice still comes back as a factory that carries its id, so later messages can
        // name it, but it has nothing to create an instance with and none of the base's slots.
        EXPECT_FALSE(factory.create);
        EXPECT_EQ(factory.holder, nullptr);
        EXPECT_EQ(factory.info.id, "test.voice");
        EXPECT_EQ(factory.info.inputChannels, 1u) << "a refused voice keeps its own row's description";
        EXPECT_TRUE(factory.info.slots.empty());
        // Second line of defence: a registry turns away a factory without a create function, so a
        // refused voice cannot be registered by ignoring the problems list.
        EXPECT_EQ(kv::ModuleRegistry().add(factory),
                  std::vector<std::string>{"module 'test.voice' has no way to be created"});
    }
}

TEST(VoiceFactory, DressesTheBaseDescriptionWithTheVoicesOwnFields) {
    constexpr std::string_view files[] = {"cabs/voice.json"};
    ModuleFactory const base = kv::factoryFor<KnobModule>();
    // The empty category must fall back to the base's "drive"; "amp" must replace it.
    for (std::string_view category : {std::string_view{}, std::string_view{"amp"}}) {
        SCOPED_TRACE("voice category '" + std::string(category) + "'");
        std::vector<std::string> problems;
        // The Voice is a temporary that is gone after this statement, so the factory must not
        // refer back to it. The arrays it pointed at, files and voiceTags, live on.
        ModuleFactory factory = kv::voiceFactory(voiceOn("test.knobs", {}, files, category), base, problems);
        ASSERT_TRUE(problems.empty());
        kv::ModuleInfo const& info = factory.info;
        EXPECT_EQ(info.id, "test.voice");
        EXPECT_EQ(info.version, 3u);
        EXPECT_EQ(info.name, "Dressed");
        EXPECT_EQ(info.category, category.empty() ? "drive" : "amp");
        // Compares addresses, not contents: the tags must be the voice's own array, handed through
        // as a view.
        EXPECT_EQ(info.tags.data(), voiceTags);
        EXPECT_EQ(info.description, "Test voice.");
        EXPECT_EQ(info.face, "faces/gear/dressed.piece.json");
        EXPECT_TRUE(info.listed) << "the voice is listed although its base is not";
        // Ports, flags and slots are always the base module's.
        EXPECT_EQ(info.inputChannels, 2u);
        EXPECT_EQ(info.outputChannels, 2u);
        EXPECT_TRUE(info.mixControl);
        ASSERT_EQ(info.slots.size(), 2u);
        EXPECT_EQ(info.slots[0].id, "a");
        EXPECT_EQ(info.slots[0].defaultPath, "cabs/voice.json");
        EXPECT_EQ(info.slots[1].defaultPath, "own.json")
            << "a slot without a voice file keeps the base's default";
        EXPECT_EQ(KnobModule::slots[0].defaultPath, "") << "the base's own slots are untouched";

        std::unique_ptr<ModuleInstance> instance = factory.create();
        ASSERT_NE(instance, nullptr);
        // The instance carries the same holder as the factory, and the next checks find both
        // descriptions pointing at one slots array. That shared ownership is what lets the array
        // outlast the factory.
        EXPECT_EQ(instance->holder(), factory.holder);
        EXPECT_EQ(instance->info().id, "test.voice");
        EXPECT_EQ(instance->info().slots.data(), info.slots.data());
        // The description lives as long as an instance does, with every factory gone.
        factory = ModuleFactory();
        // Read through the instance, because info refers to factory.info, which the assignment
        // above has just emptied.
        EXPECT_EQ(instance->info().slots[0].defaultPath, "cabs/voice.json");
        EXPECT_EQ(kv::manifestOf(*instance)["assets"][0].value("default", ""), "cabs/voice.json");
    }
}

// Traces one list of settings all the way: "voice" goes to 1, then 2.5 replaces it and snaps to 3,
// and "drive" becomes 7.25. The fixed parameter must refuse later writes, while the other one
// remains a normal knob with a new default.
TEST(VoiceFactory, SettingsStartTheInstanceAndFixedOnesStayPut) {
    // Applied in order: the second "voice" wins; 2.5 snaps half away from zero.
    constexpr VoiceSetting settings[] = {{"voice", 1, true}, {"voice", 2.5f, true}, {"drive", 7.25f}};
    ModuleFactory const base = kv::factoryFor<KnobModule>();
    std::vector<std::string> problems;
    ModuleFactory const factory = kv::voiceFactory(voiceOn("test.knobs", settings), base, problems);
    ASSERT_TRUE(problems.empty());
    std::unique_ptr<ModuleInstance> const instance = factory.create();
    Param& voice = *instance->params().find("voice");
    Param& drive = *instance->params().find("drive");

    EXPECT_EQ(voice.get(), 3.0f);
    EXPECT_EQ(voice.defaultValue, 3.0f);
    // Fixing a parameter has three visible effects that belong together: it refuses writes, it is
    // hidden, and it cannot be automated. The free "drive" below must show none of them.
    EXPECT_TRUE(voice.fixed);
    EXPECT_TRUE(voice.flags.hidden);
    EXPECT_FALSE(voice.flags.automatable);
    EXPECT_EQ(drive.get(), 7.25f);
    EXPECT_EQ(drive.defaultValue, 7.25f) << "the voice's value is the parameter's default";
    EXPECT_FALSE(drive.fixed);
    EXPECT_FALSE(drive.flags.hidden);
    EXPECT_TRUE(drive.flags.automatable);
    // No glide from the base's default up to the voice's value.
    EXPECT_EQ(drive.ramp.current, 7.25f);
    EXPECT_FALSE(drive.ramp.running());

    // Copies the array out, since manifestOf returns a temporary that ends with this statement.
    // The fallbacks of -1.0 and false in the lookups make a missing key fail the check instead of
    // passing unnoticed.
    kv::json const params = kv::manifestOf(*instance)["params"];
    EXPECT_EQ(params[0].value("default", -1.0), 3.0);
    EXPECT_TRUE(params[0]["flags"].value("hidden", false));
    EXPECT_EQ(params[1].value("default", -1.0), 7.25);

    // A fixed value is deaf to every later write; a preset value is only a start.
    EXPECT_EQ(voice.setValue(0.0f), 3.0f);
    EXPECT_EQ(voice.setNormalizedValue(1.0f), 3.0f);
    // setValue returns the value the parameter holds afterwards, which is why the fixed voice
    // answers 3 to a write of 0 while the drive answers with the 2 it was given.
    EXPECT_EQ(drive.setValue(2.0f), 2.0f);
    // Preparing comes after the refused writes, to show that it does not let any of them take
    // effect late.
    instance->prepare({.sampleRate = 48000, .maxBlockFrames = 64, .inputChannels = 2, .outputChannels = 2});
    EXPECT_EQ(voice.get(), 3.0f);

    // The base module type is untouched: its instances start at their own defaults.
    std::unique_ptr<ModuleInstance> const plain = base.create();
    // The plain instance is made after the voice has been built, created and written to, so a
    // setting that leaked into the base module would show up here as a value other than 2 or 5.
    Param const& plainVoice = *plain->params().find("voice");
    EXPECT_EQ(plainVoice.get(), 2.0f);
    EXPECT_EQ(plainVoice.defaultValue, 2.0f);
    EXPECT_FALSE(plainVoice.fixed);
    EXPECT_FALSE(plainVoice.flags.hidden);
    EXPECT_EQ(plain->params().find("drive")->get(), 5.0f);
}

// The snapped value has to become the default as well as the current value; otherwise a reset to
// default would land somewhere between two options.
TEST(VoiceFactory, AChoiceSettingSnapsToAWholeOptionHalvesAwayFromZero) {
    struct Case {
        float value, expected;
    };
    // The halves pin down the rounding rule. Rounding half to even would turn 2.5 into 2 and 0.5
    // into 0, but 3 and 1 are expected. 2.4 and 0.49 go down, and 4, the last option, stays in
    // place.
    constexpr Case cases[] = {{2.6f, 3.0f}, {2.5f, 3.0f},  {2.4f, 2.0f},
                              {0.5f, 1.0f}, {0.49f, 0.0f}, {4.0f, 4.0f}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value);
        VoiceSetting const settings[] = {{"voice", c.value}};
        std::vector<std::string> problems;
        ModuleFactory const factory =
            kv::voiceFactory(voiceOn("test.knobs", settings), kv::factoryFor<KnobModule>(), problems);
        ASSERT_TRUE(problems.empty());
        std::unique_ptr<ModuleInstance> const instance = factory.create();
        EXPECT_EQ(instance->params().find("voice")->get(), c.expected);
        EXPECT_EQ(instance->params().find("voice")->defaultValue, c.expected);
    }
}

// The lineup, as the program ships it. Settings read "param value", "fixed" after a
// fixed one; cabinets name their slot A file.
struct LineupRow {
    // The short name from which both the id and the face path are built: "hush" stands for
    // "core.gear.hush" and "faces/gear/hush.piece.json".
    std::string_view name;
    std::string_view title;
    std::string_view base;
    std::string_view category;  ///< empty: the base module's
    // Compared as a list, so the order of the tags counts too.
    std::vector<std::string_view> tags;
    // Must match the output of settingsText character for character, including the order, the "; "
    // between settings and the shortest form of each number.
    std::string_view settings;
    // Empty means that the voice gives no files at all; a row can describe one file at most.
    std::string_view file;
};

// Compared with kv::detail::builtInVoices() position by position. Adding, moving or retuning a
// shipped voice therefore needs the same edit here, and a change in number also needs the count in
// the first lineup test.
std::vector<LineupRow> const lineup = {
    {"hush",
     "Hush",
     "core.dynamics.gate",
     "",
     {"gate", "noise", "dynamics"},
     "threshold -60; release 150",
     ""},
    {"squish",
     "Squish",
     "core.dynamics.compressor",
     "",
     {"compressor", "sustain", "dynamics"},
     "threshold -30; ratio 6; attack 10; makeup 9",
     ""},
    {"lift", "Lift", "core.drive.boost", "", {"boost", "clean", "level"}, "boost 6.5", ""},
    {"honey",
     "Honey",
     "core.drive.overdrive",
     "",
     {"overdrive", "warm", "mid"},
     "voice 0 fixed; drive 5.5",
     ""},
    {"halo",
     "Halo",
     "core.drive.overdrive",
     "",
     {"overdrive", "transparent", "clear"},
     "voice 1 fixed; drive 4.5",
     ""},
    {"gravel",
     "Gravel",
     "core.drive.distortion",
     "",
     {"distortion", "gritty", "filter"},
     "drive 7; tone 4",
     ""},
    {"buzzsaw",
     "Buzzsaw",
     "core.amp.tube",
     "drive",
     {"distortion", "high gain", "metal"},
     "voicing 11 fixed; gain 8; bass 6; middle 3.5; treble 6.5",
     ""},
    {"wool",
     "Wool",
     "core.drive.fuzz",
     "",
     {"fuzz", "sustain", "thick"},
     "bias 10 fixed; fuzz 8; tone 4.5",
     ""},
    {"saucer", "Saucer", "core.drive.fuzz", "", {"fuzz", "germanium", "vintage"}, "fuzz 8.5", ""},
    {"undertow",
     "Undertow",
     "core.pitch.octaver",
     "",
     {"octave", "sub", "bass"},
     "dry 0.6; sub 0.55; deep 0.3; up 0",
     ""},
    {"howl", "Howl", "core.filter.wah", "", {"wah", "filter", "treadle"}, "mode 0 fixed", ""},
    {"gulp",
     "Gulp",
     "core.filter.envelope",
     "",
     {"envelope", "filter", "funk"},
     "sensitivity 0.6; range 2; resonance 7",
     ""},
    {"swirl", "Swirl", "core.modulation.chorus", "", {"chorus", "lush", "width"}, "rate 1.2; depth 0.62", ""},
    {"orbit", "Orbit", "core.modulation.phaser", "", {"phaser", "swoosh"}, "rate 0.6", ""},
    {"pulse", "Pulse", "core.modulation.tremolo", "", {"tremolo", "pulse", "surf"}, "rate 5; depth 0.7", ""},
    {"lava",
     "Lava",
     "core.modulation.vibrato",
     "",
     {"vibe", "vibrato", "psychedelic"},
     "rate 4; depth 0.66",
     ""},
    {"haze",
     "Haze",
     "core.delay.delay",
     "",
     {"delay", "analog", "warm"},
     "type 1 fixed; time 380; feedback 0.4; mix 0.35",
     ""},
    {"spool",
     "Spool",
     "core.delay.delay",
     "",
     {"delay", "tape", "echo"},
     "type 2 fixed; time 430; feedback 0.45; modulation 0.35; mix 0.35",
     ""},
    {"drip",
     "Drip",
     "core.reverb.reverb",
     "",
     {"reverb", "spring", "surf"},
     "type 3 fixed; decay 2; tone 5000",
     ""},
    {"aurora",
     "Aurora",
     "core.reverb.reverb",
     "",
     {"reverb", "shimmer", "ambient"},
     "type 1 fixed; decay 6; shimmer 0.5; tone 7000; predelay 40; mix 0.4",
     ""},
    {"glasshouse",
     "Glasshouse",
     "core.amp.tube",
     "",
     {"clean", "combo", "american"},
     "voicing 0 fixed; gain 3; bright 1",
     ""},
    {"ember", "Ember", "core.amp.tube", "", {"crunch", "combo", "tweed"}, "voicing 3 fixed; gain 5", ""},
    {"bellbird",
     "Bellbird",
     "core.amp.tube",
     "",
     {"chime", "combo", "british"},
     "voicing 4 fixed; gain 4.5",
     ""},
    {"polar", "Polar", "core.amp.tube", "", {"clean", "combo", "jazz"}, "voicing 9 fixed; gain 4", ""},
    {"redcoat", "Redcoat", "core.amp.tube", "", {"crunch", "head", "british"}, "voicing 5 fixed; gain 7", ""},
    {"ironside", "Ironside", "core.amp.tube", "", {"crunch", "lead", "head"}, "voicing 1 fixed; gain 7", ""},
    {"torch", "Torch", "core.amp.tube", "", {"lead", "high gain", "head"}, "voicing 2 fixed; gain 6.5", ""},
    {"velvet", "Velvet", "core.amp.tube", "", {"overdrive", "lead", "head"}, "voicing 10 fixed; gain 6", ""},
    {"monolith",
     "Monolith",
     "core.amp.tube",
     "",
     {"high gain", "metal", "head"},
     "voicing 6 fixed; gain 7.5",
     ""},
    {"razor", "Razor", "core.amp.tube", "", {"metal", "tight", "head"}, "voicing 7 fixed; gain 7", ""},
    {"bedrock", "Bedrock", "core.amp.tube", "", {"bass", "head", "tube"}, "voicing 8 fixed; gain 5.5", ""},
    {"shoebox",
     "Shoebox",
     "core.cab.cabinet",
     "",
     {"open back", "small", "cab"},
     "",
     "cabs/open-110-small.json"},
    {"porch", "Porch", "core.cab.cabinet", "", {"open back", "airy", "cab"}, "", "cabs/open-112-airy.json"},
    {"boardwalk",
     "Boardwalk",
     "core.cab.cabinet",
     "",
     {"open back", "bright", "cab"},
     "",
     "cabs/open-212-bright.json"},
    {"bluebell",
     "Bluebell",
     "core.cab.cabinet",
     "",
     {"open back", "chime", "cab"},
     "",
     "cabs/open-212-chime.json"},
    {"vault",
     "Vault",
     "core.cab.cabinet",
     "",
     {"closed back", "punchy", "cab"},
     "",
     "cabs/closed-212-warm.json"},
    {"stack",
     "Stack",
     "core.cab.cabinet",
     "",
     {"4x12", "vintage", "cab"},
     "",
     "cabs/closed-412-vintage.json"},
    {"wedge", "Wedge", "core.cab.cabinet", "", {"4x12", "tight", "cab"}, "", "cabs/closed-412-tight.json"},
    {"pillar", "Pillar", "core.cab.cabinet", "", {"bass", "punchy", "cab"}, "", "cabs/bass-410-punch.json"},
    {"fridge", "Fridge", "core.cab.cabinet", "", {"bass", "huge", "cab"}, "", "cabs/bass-810-deep.json"},
    {"barrel", "Barrel", "core.cab.cabinet", "", {"bass", "jazz", "cab"}, "", "cabs/bass-115-deep.json"},
};

// Writes settings in the notation of LineupRow. For example, {"voice", 0, true} followed by
// {"drive", 5.5} becomes "voice 0 fixed; drive 5.5". An empty list gives an empty string.
std::string settingsText(std::span<VoiceSetting const> settings) {
    std::string text;
    for (VoiceSetting const& s : settings) {
        char value[32];
        // %g prints six significant digits and drops trailing zeros, which hides float rounding:
        // 0.35f is slightly less than 0.35 but still prints as "0.35". The longest such output is
        // far below 32 characters.
        std::snprintf(value, sizeof value, "%g", static_cast<double>(s.value));
        text += (text.empty() ? "" : "; ") + std::string(s.param) + " " + value + (s.fixed ? " fixed" : "");
    }
    return text;
}

TEST(VoiceLineup, TheShippedVoicesAreTheFortyOneInOrder) {
    std::vector<Voice> const& voices = kv::detail::builtInVoices();
    ASSERT_EQ(lineup.size(), 41u);
    // Has to stop the test on failure, because the loop indexes both lists with the same i and
    // would run past the end of a shorter one.
    ASSERT_EQ(voices.size(), lineup.size());
    for (std::size_t i = 0; i < lineup.size(); ++i) {
        LineupRow const& row = lineup[i];
        Voice const& voice = voices[i];
        SCOPED_TRACE("voice " + std::to_string(i + 1) + " '" + std::string(row.name) + "'");
        EXPECT_EQ(voice.info.id, "core.gear." + std::string(row.name));
        EXPECT_EQ(voice.info.face, "faces/gear/" + std::string(row.name) + ".piece.json");
        EXPECT_EQ(voice.info.name, row.title);
        EXPECT_EQ(voice.info.version, 1u);
        EXPECT_TRUE(voice.info.listed);
        // This is the row's raw category, which stays empty when the base's is to be used. The
        // resolved category is checked on the registered module in the next test.
        EXPECT_EQ(voice.info.category, row.category);
        EXPECT_EQ(voice.base, row.base);
        EXPECT_EQ(std::vector<std::string_view>(voice.info.tags.begin(), voice.info.tags.end()), row.tags);
        EXPECT_EQ(settingsText(voice.settings), row.settings);
        std::vector<std::string_view> const files(voice.files.begin(), voice.files.end());
        // A row without a file expects an empty list, not a list holding one empty string.
        EXPECT_EQ(files, row.file.empty() ? std::vector<std::string_view>{} : std::vector{row.file});
        // The kind of gear comes first, as a sentence of its own, then how it sounds.
        std::string_view const description = voice.info.description;
        // If there is no ". " in the text, find returns npos, which is larger than any size, so
        // the comparison fails as intended. Together with the check for a final full stop this
        // asks for at least two sentences.
        EXPECT_LT(description.find(". "), description.size()) << "'" << description << "'";
        EXPECT_TRUE(description.ends_with(".")) << "'" << description << "'";
    }
}

/// The settable parameter of a plain base instance, looked up without voiceFactory.
Param const* ownParam(ModuleInstance const& base, std::string_view id) {
    // Framework parameters are told apart by address, not by id. A module's own "mix", which the
    // haze voice sets on the delay, is a different object from mixParam() and is accepted, while
    // the framework's mix and bypass come back as null. An unknown id is null already.
    Param const* const p = base.params().find(id);
    return p == &base.bypassParam() || p == &base.mixParam() ? nullptr : p;
}

// Checks each voice against a plain instance of its base, so the ranges come from the module
// itself and not from voiceFactory's own checks.
TEST(VoiceLineup, EveryVoiceWhoseBaseIsPresentRegistersAndFitsItsBase) {
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    for (Voice const& voice : kv::detail::builtInVoices()) {
        SCOPED_TRACE(std::string(voice.info.id));
        ModuleFactory const* const base = registry.find(voice.base);
        ModuleFactory const* const dressed = registry.find(voice.info.id);
        // Without its base a voice must be absent from the registry as well. A printed note and
        // continue are used instead of a skip, because a skip would end the test for the remaining
        // voices too.
        if (base == nullptr) {
            // The ids are string views, which need not end in a null character, so each is copied
            // into a std::string before it goes to %s.
            std::printf("[ note     ] %s is not registered: its base '%s' is not built in\n",
                        std::string(voice.info.id).c_str(), std::string(voice.base).c_str());
            EXPECT_EQ(dressed, nullptr);
            continue;
        }
        ASSERT_NE(dressed, nullptr);
        EXPECT_EQ(dressed->info.category,
                  voice.info.category.empty() ? base->info.category : voice.info.category);
        EXPECT_EQ(base->info.listed, base->info.id == "core.cab.cabinet")
            << "a dressed core module is offered only through its voices (the cabinet stays listed)";
        EXPECT_LE(voice.files.size(), base->info.slots.size());

        std::unique_ptr<ModuleInstance> const plain = base->create();
        std::unique_ptr<ModuleInstance> const instance = dressed->create();
        for (VoiceSetting const& setting : voice.settings) {
            SCOPED_TRACE("setting '" + std::string(setting.param) + "'");
            Param const* const p = ownParam(*plain, setting.param);
            ASSERT_NE(p, nullptr) << "the base has no such parameter";
            EXPECT_GE(setting.value, p->min);
            EXPECT_LE(setting.value, p->max);
            // A step of 0 means that there is no grid to check. Otherwise the distance from min
            // must be a whole number of steps: with min 0 and step 1, 11 leaves 0 and passes,
            // while 2.5 leaves 0.5 and fails. An off-grid value could be snapped, and the instance
            // would then not hold what the table says.
            if (p->step > 0.0f) {
                EXPECT_EQ(std::fmod(setting.value - p->min, p->step), 0.0f) << "not on the parameter's grid";
            }
            Param const& set = *instance->params().find(setting.param);
            EXPECT_EQ(set.get(), setting.value);
            EXPECT_EQ(set.fixed, setting.fixed);
        }
    }
}

std::string missingBase(std::string_view id) {
    return std::string(id) + " is not registered: its base module is not built in";
}

TEST(VoiceLineup, HaloFixesItsOverdriveVoiceAndLeavesDriveFree) {
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    std::unique_ptr<ModuleInstance> const halo = registry.create("core.gear.halo");
    // The skip returns from the test, so the dereferences below are reached only with a real
    // instance.
    if (!halo) GTEST_SKIP() << missingBase("core.gear.halo");
    Param& voice = *halo->params().find("voice");
    Param& drive = *halo->params().find("drive");
    EXPECT_EQ(voice.get(), 1.0f);
    EXPECT_TRUE(voice.flags.hidden);
    EXPECT_FALSE(voice.flags.automatable);
    EXPECT_EQ(voice.setValue(0.0f), 1.0f);
    EXPECT_EQ(drive.get(), 4.5f);
    EXPECT_EQ(drive.setValue(6.0f), 6.0f);
    // Halo's row leaves the category empty, so this "drive" comes from the overdrive module.
    EXPECT_EQ(halo->info().category, "drive");

    // The overdrive itself is untouched by the voice.
    std::unique_ptr<ModuleInstance> const overdrive = registry.create("core.drive.overdrive");
    Param const& plainVoice = *overdrive->params().find("voice");
    EXPECT_EQ(plainVoice.get(), plainVoice.defaultValue);
    EXPECT_FALSE(plainVoice.fixed);
    EXPECT_FALSE(plainVoice.flags.hidden);
    // Guards the meaning of the drive check above: if the overdrive started at 4.5 by itself,
    // reading 4.5 from Halo would not prove that the voice had set it.
    EXPECT_NE(overdrive->params().find("drive")->defaultValue, 4.5f);
}

TEST(VoiceLineup, SquishLeavesTheCompressorsOwnDefaultsAlone) {
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    std::unique_ptr<ModuleInstance> const squish = registry.create("core.gear.squish");
    if (!squish) GTEST_SKIP() << missingBase("core.gear.squish");
    EXPECT_EQ(squish->params().find("threshold")->get(), -30.0f);
    std::unique_ptr<ModuleInstance> const compressor = registry.create("core.dynamics.compressor");
    kv::json const params = kv::manifestOf(*compressor)["params"];
    // Goes through all parameters in the manifest, not just the four that Squish sets, and
    // compares the live value, the parameter's default and the manifest's default. Widening a
    // float to double is exact, so plain equality is right here.
    for (kv::json const& p : params) {
        Param const& plain = *compressor->params().find(p.value("id", ""));
        EXPECT_EQ(plain.get(), plain.defaultValue) << p.dump();
        EXPECT_EQ(p.value("default", 0.0), static_cast<double>(plain.defaultValue)) << p.dump();
    }
    // The compressor's own defaults must differ from Squish's values, or a leak from the voice
    // into the base would go unnoticed.
    EXPECT_NE(compressor->params().find("threshold")->defaultValue, -30.0f);
    EXPECT_NE(compressor->params().find("makeup")->defaultValue, 9.0f);
}

TEST(VoiceLineup, ShoeboxGivesCabASmallOpenBackAndLeavesCabBEmpty) {
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    std::unique_ptr<ModuleInstance> const shoebox = registry.create("core.gear.shoebox");
    if (!shoebox) GTEST_SKIP() << missingBase("core.gear.shoebox");
    ASSERT_EQ(shoebox->info().slots.size(), 2u);
    EXPECT_EQ(shoebox->info().slots[0].id, "a");
    EXPECT_EQ(shoebox->info().slots[0].defaultPath, "cabs/open-110-small.json");
    // Shoebox gives one file for two slots. Files fill the slots from the first on, so the second
    // keeps the cabinet's own default, which is empty.
    EXPECT_EQ(shoebox->info().slots[1].defaultPath, "");
    EXPECT_EQ(shoebox->info().category, "cab");
}

// Two voices on the same base, core.amp.tube, end up in different categories: Buzzsaw's row names
// "drive", while Glasshouse leaves its category empty and inherits "amp". Their voicings, 11 and
// 0, must not affect each other either.
TEST(VoiceLineup, BuzzsawIsADrivePedalOnTheAmpThatGlasshouseLeavesAnAmp) {
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    std::unique_ptr<ModuleInstance> const buzzsaw = registry.create("core.gear.buzzsaw");
    if (!buzzsaw) GTEST_SKIP() << missingBase("core.gear.buzzsaw");
    std::unique_ptr<ModuleInstance> const glasshouse = registry.create("core.gear.glasshouse");
    if (!glasshouse) GTEST_SKIP() << missingBase("core.gear.glasshouse");
    EXPECT_EQ(buzzsaw->info().category, "drive");
    EXPECT_EQ(glasshouse->info().category, "amp");
    EXPECT_EQ(buzzsaw->params().find("voicing")->get(), 11.0f);
    EXPECT_EQ(glasshouse->params().find("voicing")->get(), 0.0f);
    EXPECT_EQ(glasshouse->params().find("bright")->get(), 1.0f);
}

// A voice adds no processing: its instance renders exactly what its base renders with the
// same parameter values, bit for bit.
TEST(VoiceLineup, AVoiceSoundsExactlyAsItsBaseWithTheSameValues) {
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    constexpr double rate = 48000.0;
    constexpr std::uint64_t block = 64;
    // Noise followed by a sine in one signal, so that whatever state the noise leaves in a module
    // is carried into the sine and has to match there too.
    std::vector<float> signal = kv::test::makeSignal(kv::test::SignalKind::noise, rate, 2000);
    std::vector<float> const sine = kv::test::makeSignal(kv::test::SignalKind::sine, rate, 2000);
    signal.insert(signal.end(), sine.begin(), sine.end());
    for (Voice const& voice : kv::detail::builtInVoices()) {
        ModuleFactory const* const dressed = registry.find(voice.info.id);
        if (dressed == nullptr) continue;
        SCOPED_TRACE(std::string(voice.info.id));
        std::unique_ptr<ModuleInstance> const instance = dressed->create();
        std::unique_ptr<ModuleInstance> const plain = registry.create(voice.base);
        // Values are paired by index below, so both instances need equally long parameter lists. A
        // voice may change values but may not add or drop a parameter.
        ASSERT_EQ(instance->params().size(), plain->params().size());
        // The copy happens before either instance is prepared, so both are prepared holding the
        // same values. Copying afterwards could start a glide in the plain instance alone and make
        // the first frames differ.
        for (std::size_t i = 0; i < plain->params().size(); ++i)
            plain->params()[i]->setValue(instance->params()[i]->get());
        // One spec serves both instances; it can be taken from the voice because its ports are
        // those of the base.
        kv::ProcessSpec const spec = kv::test::declaredSpec(dressed->info, rate, block);
        instance->prepare(spec);
        plain->prepare(spec);
        kv::test::ModuleRunner dressedRunner(*instance, spec);
        kv::test::ModuleRunner plainRunner(*plain, spec);
        kv::test::Channels const a = dressedRunner.renderEach(signal, block);
        kv::test::Channels const b = plainRunner.renderEach(signal, block);
        // The loop below uses one channel index for both results, so the channel counts must agree
        // first.
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t c = 0; c < a.size(); ++c) {
            // Finds the first frame that differs, or the end if there is none, so a failure can
            // name the exact frame. This form of mismatch takes its length from a[c] and needs
            // b[c] to be at least as long; both are renders of the same signal.
            auto const [at, _] =
                std::mismatch(a[c].begin(), a[c].end(), b[c].begin());
            EXPECT_EQ(at, a[c].end())
                << "channel " << c << " differs from frame " << (at - a[c].begin());
        }
    }
}

}  // namespace
