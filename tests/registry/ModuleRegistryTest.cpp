/*
 * Tests the registry that checks module factories, keeps them in order, and finds, creates and
 * lists modules by id. The call that adds a factory returns its problems as text, and an empty
 * list means it was accepted. The helpers build input that passes every check, so a test spoils
 * one thing and compares the exact messages. Adding also makes an instance, which is how faults in
 * the parameters come to light. The last test changes a process-wide list and has to restore it.
 */
#include "kv/registry/ModuleRegistry.h"

#include <gtest/gtest.h>

#include "kv/base/Json.h"
#include "kv/module/BuiltInModules.h"

#include <algorithm>
#include <stdexcept>

using kv::ModuleFactory;
using kv::ModuleInfo;
using kv::ModuleRegistry;
using kv::ParamSpec;
using Problems = std::vector<std::string>;

namespace {

// A module whose parameters are whatever specs the test gives.
class SpecModule final : public kv::ModuleInstance {
public:
    // The list holds plain pointers, so each Param gets its own allocation: its address stays the
    // same while the vector grows.
    SpecModule(ModuleInfo const& info, std::vector<ParamSpec> const& specs) : ModuleInstance(info) {
        kv::ParamList list;
        for (ParamSpec const& spec : specs) {
            owned.push_back(std::make_unique<kv::Param>(spec));
            list.append(owned.back().get());
        }
        setModuleParams(std::move(list));
    }
    std::uint64_t latencySamples() const override { return 0; }
    double tailSeconds() const override { return 0.0; }

protected:
    void prepareModule(kv::ProcessSpec const&) override {}
    void processModule(kv::ProcessContext&) noexcept override {}
    void resetModule() noexcept override {}

private:
    // Keeps the parameters alive for as long as the module, whose parameter list points to them.
    std::vector<std::unique_ptr<kv::Param>> owned;
};

// Passes the parameter checks, so a test that spoils only the ModuleInfo sees no message about
// parameters.
ParamSpec const gainSpec{.id = "gain", .name = "Gain", .min = -24.0f, .max = 24.0f};

// Fills in a name and a category because a module without either is refused.
ModuleInfo infoFor(std::string_view id, std::string_view pack = {}) {
    return {.id = id, .name = "Test", .category = "utility", .pack = pack};
}

// The lambda captures copies of the info and the specs, since the registry calls it long after
// this function has returned, and possibly more than once.
ModuleFactory factoryOf(ModuleInfo const& info, std::vector<ParamSpec> specs = {gainSpec}) {
    return ModuleFactory(info, [info, specs] { return std::make_unique<SpecModule>(info, specs); });
}

// Copies the ids into strings, so the result does not depend on the registry it came from.
std::vector<std::string> idsOf(ModuleRegistry const& registry) {
    std::vector<std::string> ids;
    for (ModuleFactory const& factory : registry.factories()) ids.emplace_back(factory.info.id);
    return ids;
}

}  // namespace

TEST(ModuleRegistry, RegistersAnIdOnlyOnceAndChecksNothingElseTheSecondTime) {
    ModuleRegistry registry;
    EXPECT_TRUE(registry.add(factoryOf(infoFor("core.amp.neural"))).empty());
    // The same id with the name missing as well: a single message shows that the check for
    // duplicates comes first and ends the checking.
    ModuleInfo broken = infoFor("core.amp.neural");
    broken.name = {};
    EXPECT_EQ(registry.add(factoryOf(broken)), Problems{"module 'core.amp.neural' is already registered"});
    EXPECT_EQ(registry.factories().size(), 1u);
}

TEST(ModuleRegistry, RefusesAFactoryWithoutACreateFunction) {
    ModuleRegistry registry;
    ModuleInfo info = infoFor("");  // not even the id is checked
    // One message only, although the empty id would be refused too: a missing create function is
    // found before the id is looked at.
    EXPECT_EQ(registry.add(ModuleFactory(info, nullptr)), Problems{"module '' has no way to be created"});
    EXPECT_TRUE(registry.factories().empty());
}

TEST(ModuleRegistry, AcceptsOnlyIdsOfLowercaseWordsSeparatedByDots) {
    // A doubled, leading or trailing dot leaves an empty word, which is refused. Digits, hyphens
    // and underscores are allowed inside a word, and a single word without a dot is enough.
    struct Case {
        char const* id;
        bool valid;
    } const cases[] = {{"Core.amp", false}, {"core..amp", false}, {".core", false}, {"core.", false},
                       {"core amp", false}, {"", false},        {"core.amp-2_x", true}, {"gain", true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.id);
        ModuleRegistry registry;
        Problems const problems = registry.add(factoryOf(infoFor(c.id)));
        if (c.valid) {
            EXPECT_TRUE(problems.empty());
        } else {
            EXPECT_EQ(problems,
                      Problems{"module '" + std::string(c.id) + "' needs an id of lowercase words separated by dots"});
        }
    }
}

TEST(ModuleRegistry, ChecksOutputsAndBuses) {
    // MIDI output counts as an output, so a module with no audio channels passes with it. Having
    // channels but no output bus breaks two rules and gives two messages, the missing output
    // first. Eight buses are the last number accepted and nine the first refused.
    struct Case {
        char const* what;
        std::uint64_t outputChannels, inputBuses, outputBuses;
        bool midiOutput;
        Problems problems;
    } const cases[] = {
        {"silent", 0, 1, 1, false, {"module 'x' has no output"}},
        {"MIDI out only", 0, 1, 1, true, {}},
        {"no input bus", 2, 0, 1, false, {"module 'x' needs from 1 to 8 buses each way"}},
        {"nine input buses", 2, 9, 1, false, {"module 'x' needs from 1 to 8 buses each way"}},
        {"eight buses each way", 2, 8, 8, false, {}},
        {"no output bus", 2, 1, 0, false, {"module 'x' has no output", "module 'x' needs from 1 to 8 buses each way"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleInfo info = infoFor("x");
        info.outputChannels = c.outputChannels;
        info.inputBuses = c.inputBuses;
        info.outputBuses = c.outputBuses;
        info.midiOutput = c.midiOutput;
        ModuleRegistry registry;
        EXPECT_EQ(registry.add(factoryOf(info)), c.problems);
    }
}

TEST(ModuleRegistry, AnInstrumentWithoutAudioInputPasses) {
    ModuleInfo info = infoFor("core.instrument.tone");
    // Unlike a module without output channels, one without input channels is no problem.
    info.inputChannels = 0;
    ModuleRegistry registry;
    EXPECT_TRUE(registry.add(factoryOf(info)).empty());
}

TEST(ModuleRegistry, ReportsEveryProblemInOrderAndAddsNothing) {
    ModuleInfo info = infoFor("Bad Id");
    info.name = {};
    info.category = {};
    // The bounds are equal, which shows that the minimum must be strictly below the maximum.
    ParamSpec const flat{.id = "gain", .name = "Gain", .min = 1.0f, .max = 1.0f, .defaultValue = 1.0f};
    // The specs name this id once, yet it is reported as used more than once: a module instance
    // already has a bypass parameter before it adds its own.
    ParamSpec const ownBypass{.id = "bypass", .name = "Bypass"};
    ModuleRegistry registry;
    // The messages come in the order of the checks: id, name and category first, then the
    // parameters, which need an instance to be looked at.
    EXPECT_EQ(registry.add(factoryOf(info, {flat, ownBypass})),
              (Problems{"module 'Bad Id' needs an id of lowercase words separated by dots",
                        "module 'Bad Id' has no name", "module 'Bad Id' has no category",
                        "module 'Bad Id': 'gain' has a range whose minimum is not below its maximum",
                        "module 'Bad Id': 'bypass' is used by more than one parameter"}));
    EXPECT_TRUE(registry.factories().empty());
}

TEST(ModuleRegistry, RefusesAFactoryThatMakesNoInstance) {
    ModuleRegistry registry;
    // A create function is present here but returns null, which shows only when the registry calls
    // it.
    EXPECT_EQ(registry.add(ModuleFactory(infoFor("x"), [] { return std::unique_ptr<kv::ModuleInstance>(); })),
              Problems{"module 'x' could not make an instance"});
}

TEST(ModuleRegistry, LetsAnExceptionFromCreatePass) {
    ModuleRegistry registry;
    // The return type has to be written out, because a lambda that only throws would be deduced to
    // return void.
    auto const throwing = [] () -> std::unique_ptr<kv::ModuleInstance> { throw std::runtime_error("no memory"); };
    // The exception reaches the caller instead of becoming a message, and the list stays as it
    // was.
    EXPECT_THROW((void)registry.add(ModuleFactory(infoFor("x"), throwing)), std::runtime_error);
    EXPECT_TRUE(registry.factories().empty());
}

TEST(ModuleRegistry, FindsAndCreatesByExactId) {
    ModuleRegistry registry;
    ASSERT_TRUE(registry.add(factoryOf(infoFor("core.amp.neural"))).empty());
    // Neither a shorter id nor a longer one with the same beginning matches; an unknown id gives a
    // null pointer, from create as well.
    EXPECT_EQ(registry.find("core.amp"), nullptr);
    EXPECT_EQ(registry.find("core.amp.neural.x"), nullptr);
    ASSERT_NE(registry.find("core.amp.neural"), nullptr);
    EXPECT_EQ(registry.create("core.amp"), nullptr);
    auto const instance = registry.create("core.amp.neural");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->info().id, "core.amp.neural");
    EXPECT_NE(instance->params().find("gain"), nullptr);
}

TEST(ModuleRegistry, RemovesPackModulesAndKeepsTheOrderOfTheRest) {
    ModuleRegistry registry;
    // The two modules with a pack stand between the others, so removing them has to close both
    // gaps without disturbing the order.
    for (ModuleInfo const& info : {infoFor("core.a"), infoFor("acme.x", "acme"), infoFor("core.gear.b"),
                                   infoFor("other.y", "other"), infoFor("core.c")})
        ASSERT_TRUE(registry.add(factoryOf(info)).empty());
    ModuleRegistry const copy = registry;  // a value: the copy is not touched below
    registry.removePackModules();
    EXPECT_EQ(idsOf(registry), (std::vector<std::string>{"core.a", "core.gear.b", "core.c"}));
    EXPECT_EQ(idsOf(copy).size(), 5u);

    kv::json const manifests = registry.manifests();
    ASSERT_TRUE(manifests.is_array());
    // The manifests follow the list after the removal, in the same order.
    ASSERT_EQ(manifests.size(), 3u);
    EXPECT_EQ(manifests[0]["id"], "core.a");
    EXPECT_EQ(manifests[1]["id"], "core.gear.b");
    EXPECT_EQ(manifests[2]["id"], "core.c");
}

TEST(ModuleRegistry, MakesTheManifestsOnceAndAgainAfterEveryChange) {
    // Declared before the registries because their factories keep a reference to it.
    int made = 0;
    // Counts the instances made, which tells whether the registry built its manifests again or
    // handed out those it had.
    auto const counted = [&made](ModuleInfo const& info) {
        return ModuleFactory(info, [info, &made] {
            ++made;
            return std::make_unique<SpecModule>(info, std::vector<ParamSpec>{gainSpec});
        });
    };
    auto const idsIn = [](kv::json const& manifests) {
        std::vector<std::string> ids;
        for (kv::json const& manifest : manifests) ids.push_back(manifest.at("id").get<std::string>());
        return ids;
    };
    ModuleRegistry registry;
    ASSERT_TRUE(registry.add(counted(infoFor("core.a"))).empty());
    ASSERT_TRUE(registry.add(counted(infoFor("acme.x", "acme"))).empty());
    // Adding each factory has already made instances of its own, so the count starts again here.
    made = 0;
    EXPECT_EQ(idsIn(registry.manifests()), (std::vector<std::string>{"core.a", "acme.x"}));
    // One instance for each of the two modules.
    EXPECT_EQ(made, 2);
    EXPECT_EQ(idsIn(registry.manifests()), (std::vector<std::string>{"core.a", "acme.x"}));
    EXPECT_EQ(made, 2) << "asked again, the registry made instances again";

    // Copied after the manifests were made, so the copy takes the finished ones along; that is why
    // asking it at the end makes no instance.
    ModuleRegistry const before = registry;
    ASSERT_TRUE(registry.add(counted(infoFor("core.b"))).empty());
    // The new module must show up, so adding it has to discard the manifests made earlier.
    EXPECT_EQ(idsIn(registry.manifests()), (std::vector<std::string>{"core.a", "acme.x", "core.b"}));
    registry.removePackModules();
    EXPECT_EQ(idsIn(registry.manifests()), (std::vector<std::string>{"core.a", "core.b"}));
    // A refused factory and a removal that removes nothing change nothing.
    EXPECT_FALSE(registry.add(counted(infoFor("core.a"))).empty());
    // Set back so that only the calls below are counted: with no pack left to remove, the
    // manifests made before must still serve.
    made = 0;
    registry.removePackModules();
    EXPECT_EQ(idsIn(registry.manifests()), (std::vector<std::string>{"core.a", "core.b"}));
    EXPECT_EQ(made, 0);
    // A copy made before the changes keeps its own list.
    EXPECT_EQ(idsIn(before.manifests()), (std::vector<std::string>{"core.a", "acme.x"}));
    EXPECT_EQ(made, 0);
}

TEST(ModuleRegistry, WithBuiltInsCopiesTheValidBuiltInsInOrder) {
    // The process-wide list as the built-in modules left it, plus two more for this test.
    std::vector<ModuleFactory>& builtIns = kv::detail::builtInFactories();
    // A full copy, needed because the reference above changes the list that every other user of
    // the process sees.
    std::vector<ModuleFactory> const saved = builtIns;
    ModuleInfo nameless = infoFor("core.test.nameless");
    nameless.name = {};
    builtIns.push_back(factoryOf(nameless));
    builtIns.push_back(factoryOf(infoFor("core.test.sound")));

    ModuleRegistry const registry = ModuleRegistry::withBuiltIns();
    std::vector<std::string> ids = idsOf(registry);
    // Restored before the first check that could leave the test early; otherwise the two extra
    // factories would stay for later tests.
    builtIns = saved;
    // The gear voices follow the modules; their own tests check them.
    auto const firstVoice = std::find_if(ids.begin(), ids.end(),
                                         [](std::string const& id) { return id.starts_with("core.gear."); });
    // From the first voice on there may be nothing but voices, so cutting the list there leaves
    // exactly the modules.
    EXPECT_TRUE(std::none_of(firstVoice, ids.end(),
                             [](std::string const& id) { return !id.starts_with("core.gear."); }));
    ids.erase(firstVoice, ids.end());

    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), "core.test.sound");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "core.test.nameless"), 0);
    // The nameless factory is dropped and the sound one kept, hence one more than before. The sum
    // also holds only if every saved factory passed its checks.
    EXPECT_EQ(ids.size(), saved.size() + 1);
}
