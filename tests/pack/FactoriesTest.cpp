/*
 * Checks how kv::pack::factories turns a pack's module specs into module factories made from
 * registered bases. The fixture gives each test a fresh registry, holding a fake base and a copy
 * of it that belongs to another pack, and a set of two asset kinds. Its make helper wraps specs in
 * a pack, empties the problem list and returns the factories. The tests then look at the
 * factories' info, at the parameters of instances they create, or at the exact problem texts. A
 * refused spec gives no factory, only texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/assets/AssetKinds.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/module/Voice.h"
#include "kv/pack/Factories.h"
#include "kv/registry/ModuleRegistry.h"

namespace {

using kv::AssetSlot;
using kv::ModuleInfo;
using Texts = std::vector<std::string>;

// fakeKinds never adds the first of these, so the "ir" slot also shows that an unknown kind in the
// list does not keep the known one from taking a file.
std::string_view const soundKinds[] = {"not-registered", "sound"};
// This kind lists no extensions, which lets the "mic" slot take a file named just "mic".
std::string_view const anyKinds[] = {"anything"};
// The last slot has no kinds, so it refuses every file offered. The default paths of the first two
// make it visible whether a base's default is carried over into a pack module.
AssetSlot const baseSlots[] = {
    {.id = "ir", .name = "Room", .kinds = soundKinds, .defaultPath = "irs/base-room.wav"},
    {.id = "mic", .name = "Mic", .kinds = anyKinds, .defaultPath = "irs/base-mic.wav"},
    {.id = "none", .name = "Nothing", .kinds = {}, .defaultPath = ""},
};
std::string_view const baseTags[] = {"warm"};

/// The base the pack modules are made from: one gain parameter on a 0.1 grid, a
/// trigger, a mix control and three slots.
struct FakeBase {
    // The version and name differ from those specOf sets, so a test can tell a pack's own value
    // from one taken over from the base.
    static inline ModuleInfo const info{.id = "core.test.base",
                                        .version = 4,
                                        .name = "Base",
                                        .category = "utility",
                                        .tags = baseTags,
                                        .description = "The base",
                                        .face = "faces/base.json",
                                        .mixControl = true,
                                        .slots = baseSlots};
    struct Params {
        // The 0.1 grid matters to the snapping test, and the range of 0 to 1 to the edge and
        // refusal tests.
        kv::FloatParam gain{
            {.id = "gain", .name = "Gain", .min = 0, .max = 1, .step = 0.1f, .defaultValue = 0.5f}};
        kv::TriggerParam tap{{.id = "tap", .name = "Tap"}};
    };
    Params params;
    void prepare(kv::ProcessSpec const&) {}
    void process(kv::ProcessContext&) noexcept {}
    void reset() noexcept {}
};

// The second module is the same base under another id and with a pack name set. It is found in the
// registry yet does not count as built in, which one of the refusal cases needs.
kv::ModuleRegistry fakeRegistry() {
    kv::ModuleRegistry registry;
    // add returns the problems it found, so an empty list means the module was added.
    EXPECT_TRUE(registry.add(kv::factoryFor<FakeBase>()).empty());
    kv::ModuleFactory other = kv::factoryFor<FakeBase>();
    other.info.id = "other.amp";
    other.info.pack = "other";
    EXPECT_TRUE(registry.add(other).empty());
    return registry;
}

kv::AssetKinds fakeKinds() {
    kv::AssetKinds kinds;
    // The decoder yields an empty result: what matters here is which file names a kind takes, not
    // what the files contain.
    auto const decode = [](std::span<std::byte const>, kv::DecodeContext const&) { return kv::Decoded{}; };
    // Unlike the registry, this add reports success as true. The extensions are in lower case, and
    // "irs/room.WAV" must still match them.
    EXPECT_TRUE(kinds.add({.id = "sound",
                           .name = "sound",
                           .extensions = {".wav", ".flac"},
                           .decode = decode,
                           .readsRelated = false,
                           .summarise = {}}));
    EXPECT_TRUE(kinds.add({.id = "anything",
                           .name = "anything",
                           .extensions = {},
                           .decode = decode,
                           .readsRelated = false,
                           .summarise = {}}));
    return kinds;
}

// The smallest spec that works. Category, description, tags and face stay unset, so a test sees
// what a module gets without them; the file name is the one that opens each problem text.
kv::pack::ModuleSpec specOf(std::string base = "core.test.base") {
    kv::pack::ModuleSpec spec;
    spec.file = "modules/amp.json";
    spec.id = "tones.amp";
    spec.version = 3;
    spec.name = "Amp";
    spec.base = std::move(base);
    return spec;
}

// The id "tones" is what shows up later as the module's pack and in paths such as
// "@tones/irs/room.wav".
kv::pack::Pack packOf(std::vector<kv::pack::ModuleSpec> modules) {
    kv::pack::Pack pack;
    pack.folder = "/packs/Tones";
    pack.info.id = "tones";
    pack.modules = std::move(modules);
    return pack;
}

class PackFactories : public testing::Test {
protected:
    std::vector<kv::ModuleFactory> make(std::vector<kv::pack::ModuleSpec> modules) {
        // Emptied first, so a test that calls this in a loop can compare the whole list with one
        // case's texts.
        problems.clear();
        // The pack is a temporary that ends with this statement, so the returned factories have to
        // work without it.
        return kv::pack::factories(packOf(std::move(modules)), registry, kinds, problems);
    }

    kv::ModuleRegistry registry = fakeRegistry();
    kv::AssetKinds kinds = fakeKinds();
    Texts problems;
};

}  // namespace

TEST_F(PackFactories, SnapsSettingsIntoValueAndDefaultAndLocksFixedOnes) {
    kv::pack::ModuleSpec spec = specOf();
    // 0.26 lies between the grid points 0.2 and 0.3 and is nearer to 0.3. The last value of each
    // setting says whether it is fixed: gain is, tap is not.
    spec.params = {{"gain", 0.26f, true}, {"tap", 1.0f, false}};
    std::vector<kv::ModuleFactory> const made = make({spec});
    ASSERT_EQ(made.size(), 1u) << problems.front();
    std::unique_ptr<kv::ModuleInstance> const instance = made[0].create();
    ASSERT_NE(instance, nullptr);
    kv::Param& gain = *instance->params().find("gain");
    EXPECT_FLOAT_EQ(gain.get(), 0.3f);
    EXPECT_FLOAT_EQ(gain.defaultValue, 0.3f);
    EXPECT_FLOAT_EQ(gain.ramp.current, 0.3f) << "no glide from the base's default";
    EXPECT_TRUE(gain.flags.hidden);
    EXPECT_FALSE(gain.flags.automatable);
    // Both ways of writing are tried, and neither 0.8 nor the bottom of the range may move a fixed
    // parameter.
    gain.setValue(0.8f);
    gain.setNormalizedValue(0.0f);
    EXPECT_FLOAT_EQ(gain.get(), 0.3f);

    kv::Param& tap = *instance->params().find("tap");
    EXPECT_EQ(tap.pressCount(), 1) << "the start counts as a press";
    EXPECT_FALSE(tap.flags.hidden);
    tap.setValue(0.0f);
    EXPECT_FLOAT_EQ(tap.get(), 0.0f) << "a free setting only starts the parameter";

    // Another instance starts from the same settings: the first one's writes stay its own.
    EXPECT_FLOAT_EQ(made[0].create()->params().find("tap")->get(), 1.0f);
}

TEST_F(PackFactories, RefusesWhatTheBaseCannotCarry) {
    // Each case holds a base, files, settings and the exact texts expected, in order. In the first
    // case the slot and the parameter are wrong too, but only the base is reported: without a base
    // there is nothing to hold them against.
    struct Case {
        std::string base;
        // The map is sorted by slot id, so "cab" comes before "ir" in the last case. Only the file
        // name's own extension counts: "irs.wav/room" is refused although its folder ends in
        // ".wav".
        std::map<std::string, std::string> assets;
        // "mix" is refused although the base has a mix control. The values 1.01 and -0.01 lie just
        // outside gain's range of 0 to 1 and are refused, not clamped.
        std::vector<kv::pack::ParamSetting> params;
        Texts problems;
    } const cases[] = {
        {"core.nope",
         {{"ir", "x.wav"}},
         {{"nope", 1}},
         {"modules/amp.json is made from 'core.nope', which is not a built-in module here"}},
        {"other.amp",
         {},
         {},
         {"modules/amp.json is made from 'other.amp', which is not a built-in module here"}},
        {"core.test.base",
         {{"cab", "x.wav"}},
         {},
         {"modules/amp.json gives a file to slot 'cab', which 'core.test.base' does not have"}},
        {"core.test.base",
         {{"ir", "irs/room.aiff"}},
         {},
         {"modules/amp.json gives slot 'ir' the file 'irs/room.aiff', which is not a kind it takes"}},
        {"core.test.base",
         {{"ir", "irs/room"}},
         {},
         {"modules/amp.json gives slot 'ir' the file 'irs/room', which is not a kind it takes"}},
        {"core.test.base",
         {{"ir", "irs.wav/room"}},
         {},
         {"modules/amp.json gives slot 'ir' the file 'irs.wav/room', which is not a kind it takes"}},
        {"core.test.base",
         {{"none", "x.wav"}},
         {},
         {"modules/amp.json gives slot 'none' the file 'x.wav', which is not a kind it takes"}},
        {"core.test.base",
         {},
         {{"bypass", 0}},
         {"modules/amp.json sets 'bypass', which is not a parameter of 'core.test.base' it can set"}},
        {"core.test.base",
         {},
         {{"mix", 0.5f}},
         {"modules/amp.json sets 'mix', which is not a parameter of 'core.test.base' it can set"}},
        {"core.test.base",
         {},
         {{"volume", 0.5f}},
         {"modules/amp.json sets 'volume', which is not a parameter of 'core.test.base' it can set"}},
        {"core.test.base", {}, {{"gain", 1.01f}}, {"modules/amp.json sets 'gain' outside its range"}},
        {"core.test.base", {}, {{"gain", -0.01f}}, {"modules/amp.json sets 'gain' outside its range"}},
        // One file problem and one parameter problem, in that order; only the first of each.
        {"core.test.base",
         {{"cab", "x.wav"}, {"ir", "x.aiff"}},
         {{"gain", 2}, {"volume", 1}},
         {"modules/amp.json gives a file to slot 'cab', which 'core.test.base' does not have",
          "modules/amp.json sets 'gain' outside its range"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.problems.front());
        kv::pack::ModuleSpec spec = specOf(c.base);
        spec.assets = c.assets;
        spec.params = c.params;
        EXPECT_TRUE(make({spec}).empty());
        // The whole list is compared, so an extra text or another order fails as well.
        EXPECT_EQ(problems, c.problems);
    }
}

// Both ends of gain's range belong to it. The files cover an extension in capitals, a name without
// any for the kind that lists none, and the second extension of a kind that lists two.
TEST_F(PackFactories, AcceptsTheEdgesOfRangesAndKinds) {
    kv::pack::ModuleSpec low = specOf();
    low.params = {{"gain", 0.0f, false}};
    low.assets = {{"ir", "irs/room.WAV"}, {"mic", "mic"}};
    kv::pack::ModuleSpec high = specOf();
    // Both specs go into one pack, so the second needs an id of its own.
    high.id = "tones.high";
    high.params = {{"gain", 1.0f, true}};
    high.assets = {{"ir", "irs/room.flac"}};
    EXPECT_EQ(make({low, high}).size(), 2u);
    // The message is evaluated only when the check fails, and then the list does have a first
    // entry.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// Three specs show where each field comes from: "plain" leaves the optional ones out, "dressed"
// sets them all, and "based" asks for the base's face.
TEST_F(PackFactories, DescribesTheModuleAsThePacksOwnOverTheBase) {
    kv::pack::ModuleSpec plain = specOf();
    plain.assets = {{"ir", "irs/room.wav"}};
    kv::pack::ModuleSpec dressed = specOf();
    dressed.id = "tones.dressed";
    dressed.category = "drive";
    dressed.description = "Dressed";
    dressed.tags = {"bright", "loud"};
    dressed.face = "faces/amp.json";
    kv::pack::ModuleSpec based = specOf();
    based.id = "tones.based";
    // "base" is not taken as a path: it stands for the base's own face, which keeps its path
    // "faces/base.json". A real path such as "faces/amp.json" gets the pack's prefix and becomes
    // "@tones/faces/amp.json".
    based.face = "base";
    std::vector<kv::ModuleFactory> const made = make({plain, dressed, based});
    ASSERT_EQ(made.size(), 3u);

    ModuleInfo const& info = made[0].info;
    EXPECT_EQ(info.id, "tones.amp");
    EXPECT_EQ(info.version, 3u);
    EXPECT_EQ(info.name, "Amp");
    EXPECT_EQ(info.category, "utility");
    EXPECT_EQ(info.description, "The base");
    EXPECT_TRUE(info.tags.empty()) << "the base's tags are not kept";
    // A base's face is used only when the spec asks for it, since it may not suit the pack's
    // module.
    EXPECT_TRUE(info.face.empty());
    EXPECT_EQ(info.pack, "tones");
    EXPECT_TRUE(info.mixControl);
    // Ids, names and kinds of the slots come from the base; only the default paths are the pack's.
    ASSERT_EQ(info.slots.size(), 3u);
    EXPECT_EQ(info.slots[0].id, "ir");
    EXPECT_EQ(info.slots[0].name, "Room");
    EXPECT_EQ(info.slots[0].kinds.size(), 2u);
    EXPECT_EQ(info.slots[0].defaultPath, "@tones/irs/room.wav");
    EXPECT_EQ(info.slots[1].defaultPath, "") << "the base's default is not kept";

    EXPECT_EQ(made[1].info.category, "drive");
    EXPECT_EQ(made[1].info.description, "Dressed");
    ASSERT_EQ(made[1].info.tags.size(), 2u);
    EXPECT_EQ(made[1].info.tags[1], "loud");
    EXPECT_EQ(made[1].info.face, "@tones/faces/amp.json");
    EXPECT_EQ(made[2].info.face, "faces/base.json");

    // The instance describes itself the same way.
    EXPECT_EQ(made[1].create()->info().face, "@tones/faces/amp.json");
}

// The spec, the factories and the registry copy all end with the inner block, while the instance
// lives on. Its info must therefore hold on to its own texts; if it only pointed into one of
// those, the checks below would read freed memory.
TEST_F(PackFactories, InstancesKeepTheirDescriptionAfterTheTypesAreGone) {
    std::unique_ptr<kv::ModuleInstance> instance;
    {
        kv::pack::ModuleSpec spec = specOf();
        spec.name = std::string(60, 'n');  // too long for any small-string buffer
        spec.assets = {{"ir", "irs/" + std::string(60, 'r') + ".wav"}};
        // Pack modules go into a copy, so the fixture's registry keeps only the two it started
        // with.
        kv::ModuleRegistry withPack = registry;
        for (kv::ModuleFactory& factory : make({spec})) EXPECT_TRUE(withPack.add(std::move(factory)).empty());
        instance = withPack.create("tones.amp");
        // Taken out while the instance is alive, so removal by itself must not harm it either.
        withPack.removePackModules();
    }
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->info().name, std::string(60, 'n'));
    EXPECT_EQ(instance->info().slots[0].defaultPath, "@tones/irs/" + std::string(60, 'r') + ".wav");
}

// Stacks three layers: the voice sets gain to 0.9 over the base's 0.5, and the pack module made
// from the voice must still start at 0.9. Its face "base" likewise means the voice's face, not
// that of core.test.base.
TEST_F(PackFactories, GearVoicesAreBasesButPackModulesAreNot) {
    static kv::VoiceSetting const hot[] = {{.param = "gain", .value = 0.9f, .fixed = true}};
    kv::Voice const voice{.info = {.id = "core.gear.hot", .name = "Hot", .face = "faces/hot.json"},
                          .base = "core.test.base",
                          .settings = hot};
    Texts voiceProblems;
    // The voice has to be registered first, because the spec below looks its base up by id.
    EXPECT_TRUE(
        registry.add(kv::voiceFactory(voice, *registry.find("core.test.base"), voiceProblems)).empty());

    kv::pack::ModuleSpec spec = specOf("core.gear.hot");
    spec.face = "base";
    std::vector<kv::ModuleFactory> const made = make({spec});
    ASSERT_EQ(made.size(), 1u) << problems.front();
    EXPECT_EQ(made[0].info.face, "faces/hot.json");
    EXPECT_FLOAT_EQ(made[0].create()->params().find("gain")->get(), 0.9f);

    // The packs tones and tones.amp may both define tones.amp.lead; the registry keeps
    // the first one added and refuses the second.
    kv::pack::Pack other = packOf({specOf()});
    other.info.id = "tones.amp";
    other.modules[0].id = "tones.amp.lead";
    kv::pack::Pack tones = packOf({specOf()});
    tones.modules[0].id = "tones.amp.lead";
    // Called directly, since make would always use the pack id "tones". Each pack is looked at by
    // itself, so both calls yield a factory, and the clash appears only when the second is added.
    auto first = kv::pack::factories(tones, registry, kinds, problems);
    auto second = kv::pack::factories(other, registry, kinds, problems);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(registry.add(first[0]).empty());
    EXPECT_EQ(registry.add(second[0]), Texts{"module 'tones.amp.lead' is already registered"});
}
