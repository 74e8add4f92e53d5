/*
 * Checks the list of module factories that registration fills before main runs, and that
 * addBuiltIn extends later. The tests read the list through builtInFactories(), find entries by id
 * and build an instance from one of them. That list is shared by the whole process, so a test that
 * adds to it has to take its entry out again. The last test compares the "core." entries with a
 * fixed table of ids.
 */
#include "kv/module/BuiltInModules.h"

#include "TestModules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

// Registered during static initialisation, exactly as a module's source file does it.
KV_REGISTER_BUILT_IN(kv::test::ReadingModule)

namespace {

// Ids come out in registration order, one per factory, so a position in the result is also a
// position in builtInFactories().
std::vector<std::string_view> registeredIds() {
    std::vector<std::string_view> ids;
    for (kv::ModuleFactory const& factory : kv::detail::builtInFactories()) ids.push_back(factory.info.id);
    return ids;
}

TEST(BuiltInModules, ARegistrationFromStaticInitialisationIsThereBeforeMain) {
    std::vector<std::string_view> const ids = registeredIds();
    auto const found = std::find(ids.begin(), ids.end(), "test.reading");
    ASSERT_NE(found, ids.end());
    kv::ModuleFactory const& factory =
        kv::detail::builtInFactories()[static_cast<std::size_t>(found - ids.begin())];
    EXPECT_EQ(factory.holder, nullptr);
    std::unique_ptr<kv::ModuleInstance> const instance = factory.create();
    // Compares addresses, not contents: the instance has to refer to the class's own static
    // readings array.
    EXPECT_EQ(instance->info().readingSpecs.data(), kv::test::ReadingModule::info.readingSpecs.data());
    EXPECT_FALSE(instance->params().empty());  // "bypass"
}

TEST(BuiltInModules, AddBuiltInAppendsTheFactoryOfTheClass) {
    std::size_t const before = kv::detail::builtInFactories().size();
    EXPECT_TRUE(kv::detail::addBuiltIn<kv::test::TailModule>());
    // Stops here on a mismatch, because back() and pop_back() below must act on the entry just
    // added.
    ASSERT_EQ(kv::detail::builtInFactories().size(), before + 1);
    EXPECT_EQ(kv::detail::builtInFactories().back().info.id, "test.tail");
    // Restores the shared list for whichever test runs next.
    kv::detail::builtInFactories().pop_back();
}

// The order every deliverable registers the built-in modules in (their sources' link
// order). Module sources join the engine over time: those present keep this order, each
// once, so that with all 39 the list is exactly this one.
TEST(BuiltInModules, TheBuiltInModulesRegisterInTheirFixedOrder) {
    static constexpr std::string_view table[] = {
        "core.amp.neural",          "core.amp.tube",          "core.cab.cabinet",
        "core.delay.delay",         "core.drive.boost",       "core.drive.distortion",
        "core.drive.fuzz",          "core.drive.overdrive",   "core.drive.treble-boost",
        "core.dynamics.compressor", "core.dynamics.gate",     "core.dynamics.limiter",
        "core.eq.filter",           "core.eq.graphic",        "core.eq.match",
        "core.eq.parametric",       "core.filter.envelope",   "core.filter.wah",
        "core.input.feedback",      "core.input.fix",         "core.input.hum",
        "core.input.noise",         "core.input.whine",       "core.instrument.sampler",
        "core.instrument.strings",  "core.instrument.tone",   "core.modulation.chorus",
        "core.modulation.flanger",  "core.modulation.phaser", "core.modulation.tremolo",
        "core.modulation.vibrato",  "core.pitch.octaver",     "core.pitch.shifter",
        "core.reverb.reverb",       "core.routing.mixer",     "core.routing.splitter",
        "core.utility.gain",        "core.utility.looper",    "core.utility.width"};
    static_assert(std::size(table) == 39);

    std::vector<std::string_view> builtIns;
    for (kv::ModuleFactory const& factory : kv::detail::builtInFactories()) {
        // Test modules such as "test.reading" sit in the same list and have no place in the table.
        if (!factory.info.id.starts_with("core.")) continue;
        builtIns.push_back(factory.info.id);
        EXPECT_EQ(factory.holder, nullptr) << factory.info.id;
    }
    // First table index still allowed. Each search starts just past the last match, so gaps pass
    // but repeats and step-backs fail. After "core.amp.tube" (index 1) next is 2;
    // "core.drive.boost" (index 4) is found and makes it 5; a second "core.amp.tube" would then
    // not be found.
    std::size_t next = 0;
    for (std::string_view id : builtIns) {
        auto const at = std::find(std::begin(table) + static_cast<std::ptrdiff_t>(next), std::end(table), id);
        ASSERT_NE(at, std::end(table))
            << "'" << id << "' is registered out of order, twice, or is not a built-in";
        next = static_cast<std::size_t>(at - std::begin(table)) + 1;
    }
}

}  // namespace
