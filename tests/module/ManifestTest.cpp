/*
 * Checks the JSON manifest that manifestOf writes for a module instance. ManifestModule fills in
 * nearly every describable part, and its manifest is compared as text with one fixed string. The
 * other tests use a plain gain module: bare, with its info and a parameter changed on the
 * instance, and with enumeration values that have no name. Unknown values in a parameter fall back
 * to a default name, while those in a reading or curve band throw.
 */
#include "kv/module/Manifest.h"

#include "kv/base/Json.h"
#include "TestModules.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using kv::ParamUnit;

/// Every part a manifest can show, with a mix control and two input buses.
struct ManifestModule {
    // The info below refers to these arrays, so they are static and last as long as it does.
    static constexpr std::string_view tags[] = {"tone", "eq"};
    static constexpr std::string_view kinds[] = {"ir", "cab"};
    // Slot b sets no default path, which has to appear as an empty "default" text and not as a
    // missing key.
    static constexpr kv::AssetSlot slots[2] = {
        {.id = "a", .name = "Cab A", .kinds = kinds, .defaultPath = "irs/a.wav"},
        {.id = "b", .name = "Cab B", .kinds = kinds}};
    static constexpr std::string_view heard[] = {"Nothing yet", "50 Hz", "60 Hz"};
    // Members left out here show the defaults: the first reading names no kind and is written as
    // "level", and the first two give no count and get size 1. The count of 401 becomes the "size"
    // of the waveform.
    static constexpr kv::ReadingSpec readings[] = {
        {.id = "reduction", .name = "Gain Reduction", .unit = ParamUnit::decibels, .min = -24, .max = 0},
        {.id = "heard", .name = "Heard", .kind = kv::ReadingKind::state, .max = 2, .choices = heard},
        {.id = "wave",
         .name = "Waveform",
         .kind = kv::ReadingKind::waveform,
         .unit = ParamUnit::percent,
         .min = -100,
         .max = 100,
         .count = 401}};
    // Each band sets a different selection of parameter ids. Unlike the empty texts elsewhere, an
    // id left unset here gets no key at all: the high cut is written with only its frequency and
    // shape.
    static constexpr kv::CurveBand bands[] = {
        {.shape = kv::BandShape::lowCut, .frequency = "lowCut", .enabled = "lowCutOn"},
        {.shape = kv::BandShape::peak, .frequency = "mid1Freq", .gain = "mid1Gain", .q = "mid1Q"},
        {.shape = kv::BandShape::highCut, .frequency = "highCut"}};
    // The param text is the id of the tap trigger declared in Params.
    static constexpr kv::ModuleCommand commands[] = {{.id = "test.tap", .name = "Tap", .param = "tap"}};
    static constexpr std::string_view modes[] = {"Soft", "Hard"};
    // Pack, MIDI output and output buses are left unset on purpose of the comparison: they must
    // show up as "", false and 1. The mix control adds a "mix" parameter that the struct below
    // does not declare.
    static inline kv::ModuleInfo const info{.id = "test.manifest",
                                            .name = "Manifest",
                                            .category = "eq",
                                            .tags = tags,
                                            .description = "Shows every part.",
                                            .inputChannels = 1,
                                            .outputChannels = 2,
                                            .midiInput = true,
                                            .inputBuses = 2,
                                            .face = "faces/test.piece.json",
                                            .mixControl = true,
                                            .slots = slots,
                                            .readingSpecs = readings,
                                            .bands = bands,
                                            .commandList = commands,
                                            .heldAudio = "Loop",
                                            .listed = false};
    // Declaration order is manifest order: depth, blend, mode and tap, followed by the added
    // bypass and mix.
    struct Params {
        kv::FloatParam depth{{.id = "depth",
                              .name = "Depth",
                              .min = -60,
                              .max = 0,
                              .step = 0.5f,
                              .mapping = kv::ParamMapping::skewed,
                              .skew = 2,
                              .defaultValue = -12,
                              .unit = ParamUnit::decibels,
                              .smoothingSeconds = 0.02,
                              .decimals = 1,
                              .group = "Level"}};
        // Sets no range, so it is written as 0 to 1 with a linear mapping and step 0, and with -1
        // for the decimals.
        kv::FloatParam blend{{.id = "blend",
                              .name = "Blend",
                              .defaultValue = 0.35f,
                              .unit = ParamUnit::percent,
                              .flags = {.shapesAssets = true}}};
        // The range follows from the choices: two of them give 0 to 1 in steps of 1, and the
        // default is an index, here "Hard".
        kv::ChoiceParam mode{{.id = "mode", .name = "Mode", .defaultValue = 1, .choices = modes}};
        // Written with kind "toggle", like bypass; only its "momentary" flag tells the two kinds
        // of switch apart.
        kv::TriggerParam tap{{.id = "tap", .name = "Tap", .flags = {.automatable = false}}};
    };
    struct Loaded {};

    Params params;
    // The members from here on do nothing, since the manifest is built from the description and
    // parameters without loading or processing.
    static std::unique_ptr<Loaded> load(kv::AssetContext<Params> const&) { return nullptr; }
    void use(std::uint64_t, Loaded*) noexcept {}
    void prepare(kv::ProcessSpec const&) {}
    void process(kv::ProcessContext&) noexcept {}
    void reset() noexcept {}
};

// Keys in ascending byte order at every level, single-precision numbers widened exactly
// (0.35 becomes 0.3499999940395355), counts as integers, empty texts and lists written.
TEST(Manifest, IsWrittenByteForByte) {
    kv::ModuleInstanceOf<ManifestModule> const instance;
    // The adjacent raw literals join into one line of JSON. They are cut at a fixed width, often
    // in the middle of a word, so the breaks mean nothing, but a space added inside the
    // parentheses would become part of the expected text.
    std::string const expected =
        R"({"assets":[{"default":"irs/a.wav","id":"a","kinds":["ir","cab"],"name":"Cab A"},{"default":"","i)"
        R"(d":"b","kinds":["ir","cab"],"name":"Cab B"}],"category":"eq","commands":[{"id":"test.tap","name")"
        R"(:"Tap","param":"tap"}],"curve":[{"enabled":"lowCutOn","frequency":"lowCut","shape":"lowCut"},{"f)"
        R"(requency":"mid1Freq","gain":"mid1Gain","q":"mid1Q","shape":"peak"},{"frequency":"highCut","shape)"
        R"(":"highCut"}],"description":"Shows every part.","face":"faces/test.piece.json","heldAudio":"Loop)"
        R"(","id":"test.manifest","listed":false,"name":"Manifest","pack":"","params":[{"choices":[],"decim)"
        R"(als":1,"default":-12.0,"flags":{"automatable":true,"followsMainsHum":false,"followsNoiseFloor":f)"
        R"(alse,"hidden":false,"momentary":false,"shapesAssets":false,"tempoSyncable":false},"group":"Level)"
        R"(","id":"depth","kind":"continuous","name":"Depth","range":{"mapping":"skewed","max":0.0,"min":-6)"
        R"(0.0,"skew":2.0,"step":0.5},"unit":"decibels"},{"choices":[],"decimals":-1,"default":0.3499999940)"
        R"(395355,"flags":{"automatable":true,"followsMainsHum":false,"followsNoiseFloor":false,"hidden":fa)"
        R"(lse,"momentary":false,"shapesAssets":true,"tempoSyncable":false},"group":"","id":"blend","kind":)"
        R"("continuous","name":"Blend","range":{"mapping":"linear","max":1.0,"min":0.0,"skew":1.0,"step":0.)"
        R"(0},"unit":"percent"},{"choices":["Soft","Hard"],"decimals":-1,"default":1.0,"flags":{"automatabl)"
        R"(e":true,"followsMainsHum":false,"followsNoiseFloor":false,"hidden":false,"momentary":false,"shap)"
        R"(esAssets":false,"tempoSyncable":false},"group":"","id":"mode","kind":"choice","name":"Mode","ran)"
        R"(ge":{"mapping":"linear","max":1.0,"min":0.0,"skew":1.0,"step":1.0},"unit":"none"},{"choices":[],)"
        R"("decimals":-1,"default":0.0,"flags":{"automatable":false,"followsMainsHum":false,"followsNoiseFl)"
        R"(oor":false,"hidden":false,"momentary":true,"shapesAssets":false,"tempoSyncable":false},"group":")"
        R"(","id":"tap","kind":"toggle","name":"Tap","range":{"mapping":"linear","max":1.0,"min":0.0,"skew")"
        R"(:1.0,"step":1.0},"unit":"none"},{"choices":[],"decimals":-1,"default":0.0,"flags":{"automatable")"
        R"(:true,"followsMainsHum":false,"followsNoiseFloor":false,"hidden":false,"momentary":false,"shapes)"
        R"(Assets":false,"tempoSyncable":false},"group":"","id":"bypass","kind":"toggle","name":"Bypass","r)"
        R"(ange":{"mapping":"linear","max":1.0,"min":0.0,"skew":1.0,"step":1.0},"unit":"none"},{"choices":[)"
        R"(],"decimals":-1,"default":1.0,"flags":{"automatable":true,"followsMainsHum":false,"followsNoiseF)"
        R"(loor":false,"hidden":false,"momentary":false,"shapesAssets":false,"tempoSyncable":false},"group")"
        R"(:"","id":"mix","kind":"continuous","name":"Mix","range":{"mapping":"linear","max":1.0,"min":0.0,)"
        R"("skew":1.0,"step":0.0},"unit":"percent"}],"ports":{"inputBuses":2,"inputChannels":1,"midiInput":)"
        R"(true,"midiOutput":false,"outputBuses":1,"outputChannels":2},"readings":[{"id":"reduction","kind")"
        R"(:"level","max":0.0,"min":-24.0,"name":"Gain Reduction","size":1,"unit":"decibels"},{"choices":[")"
        R"(Nothing yet","50 Hz","60 Hz"],"id":"heard","kind":"state","max":2.0,"min":0.0,"name":"Heard","si)"
        R"(ze":1,"unit":"none"},{"id":"wave","kind":"waveform","max":100.0,"min":-100.0,"name":"Waveform",")"
        R"(size":401,"unit":"percent"}],"tags":["tone","eq"],"version":1})";
    EXPECT_EQ(kv::manifestOf(instance).dump(), expected);
}

TEST(Manifest, AModuleWithoutExtrasWritesEmptyListsAndEndsItsParamsWithBypass) {
    kv::ModuleInstanceOf<kv::test::GainModule> const instance;
    kv::json const manifest = kv::manifestOf(instance);
    for (char const* key : {"tags", "assets", "readings", "curve", "commands"}) {
        // Has to stop the test when a key is missing, because the lookup on the next line reads a
        // const object and cannot create it.
        ASSERT_TRUE(manifest.contains(key)) << key;
        EXPECT_EQ(manifest[key], kv::json::array()) << key;
    }
    EXPECT_EQ(manifest["heldAudio"], "");
    EXPECT_EQ(manifest["pack"], "");
    // The same 16 top-level keys as in the full manifest above: a part without content is written
    // empty, not left out.
    EXPECT_EQ(manifest.size(), 16u);
    EXPECT_EQ(manifest["params"].back()["id"], "bypass");
    // The count includes bypass, and without a mix control nothing follows it.
    EXPECT_EQ(manifest["params"].size(), 3u);
}

TEST(Manifest, ShowsTheInstanceAsItIsDressedNotTheStaticInfo) {
    kv::ModuleInstanceOf<kv::test::GainModule> instance;
    static constexpr std::string_view voiceTags[] = {"clean"};
    // Works on a copy, so the static info shared by other gain modules stays as it is.
    kv::ModuleInfo dressed = instance.info();
    dressed.id = "core.gear.test";
    dressed.tags = voiceTags;
    // The id is a literal and the tags are static, so both outlive the instance whatever this
    // shared pointer holds.
    instance.setInfo(dressed, std::make_shared<int const>(0));
    kv::Param& gain = *instance.params().find("gain");
    gain.setValue(1.5f);
    // Has no key of its own in the manifest; the changes to the flags and the default are what a
    // reader can see.
    gain.fixed = true;
    gain.flags.automatable = false;
    gain.flags.hidden = true;
    gain.defaultValue = 1.5f;

    kv::json const manifest = kv::manifestOf(instance);
    EXPECT_EQ(manifest["id"], "core.gear.test");
    EXPECT_EQ(manifest["tags"], kv::json::array({"clean"}));
    // 1.5 is exact in single and double precision, so plain equality works here, unlike for a
    // value such as 0.35.
    EXPECT_EQ(manifest["params"][0]["default"], 1.5);
    EXPECT_EQ(manifest["params"][0]["flags"]["hidden"], true);
    EXPECT_EQ(manifest["params"][0]["flags"]["automatable"], false);
}

TEST(Manifest, EnumerationsOutsideTheirTablesFallBack) {
    kv::ParamSpec spec{.id = "odd", .name = "Odd"};
    // The casts produce values without an entry in the name tables. The spec goes straight to
    // paramJson, so no module is needed to carry it.
    spec.kind = static_cast<kv::ParamKind>(7);
    spec.unit = static_cast<kv::ParamUnit>(12);
    spec.mapping = static_cast<kv::ParamMapping>(5);
    kv::json const param = kv::detail::paramJson(spec);
    EXPECT_EQ(param["kind"], "continuous");
    EXPECT_EQ(param["unit"], "none");
    EXPECT_EQ(param["range"]["mapping"], "linear");
}

TEST(Manifest, AReadingKindOrBandShapeOutsideItsTableIsRefused) {
    kv::ModuleInstanceOf<kv::test::GainModule> instance;
    // Declared in the test body because the info only refers to the array, which must still exist
    // when manifestOf reads it.
    kv::ReadingSpec const badReading[] = {{.id = "r", .kind = static_cast<kv::ReadingKind>(5)}};
    kv::ModuleInfo info = instance.info();
    info.readingSpecs = badReading;
    instance.setInfo(info, nullptr);
    // Throws instead of falling back as a parameter does, so a wrong kind never reaches the
    // manifest under another name.
    EXPECT_THROW((void)kv::manifestOf(instance), std::out_of_range);

    kv::CurveBand const badBand[] = {{.shape = static_cast<kv::BandShape>(5), .frequency = "f"}};
    // Clears the bad reading first; otherwise it could cause the second throw and the band would
    // go untested.
    info.readingSpecs = {};
    info.bands = badBand;
    instance.setInfo(info, nullptr);
    EXPECT_THROW((void)kv::manifestOf(instance), std::out_of_range);
}

}  // namespace
