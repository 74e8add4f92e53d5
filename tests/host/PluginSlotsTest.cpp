/*
 * Checks how PluginCore's parameter slots carry values and names between a host and the engine. A
 * host's value enters through writeParameter; a value the host does not have yet is announced by
 * tick's `values` flag and collected once with takeOutgoing. Names are cached, and change only at
 * a tick, which reports it in `names`. The fixture ticks once and drains the outgoing changes, so
 * a test sees just the changes it makes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kv/base/Json.h"
#include "kv/document/Transaction.h"
#include "kv/host/PluginCore.h"

namespace {

using kv::host::PluginCore;
using kv::host::PluginKind;

/// The slots with an outgoing change, as (index, value) pairs, taken.
std::vector<std::pair<std::size_t, float>> takeAllOutgoing(PluginCore& core) {
    // The pairs come in slot order. Taking a change consumes it, so a second call with nothing new
    // in between returns an empty list.
    std::vector<std::pair<std::size_t, float>> taken;
    for (std::size_t i = 0; i < PluginCore::slotCount; ++i)
        if (float value = -1.0f; core.takeOutgoing(i, value)) taken.emplace_back(i, value);
    return taken;
}

class PluginSlots : public testing::Test {
protected:
    // The first tick may leave changes to send; they are thrown away here, or the tests that count
    // outgoing changes would count them too.
    void SetUp() override {
        core.prepare(48000.0, 64, 2, 0, 2);
        core.tick();
        takeAllOutgoing(core);
    }
    PluginCore core{PluginKind::effect, "Standalone", ""};
};

TEST_F(PluginSlots, NothingIsReportedAtStart) {
    // A core of its own, neither prepared nor ticked, because the fixture's has already been
    // drained.
    PluginCore fresh(PluginKind::instrument, "CLAP", "");
    EXPECT_TRUE(takeAllOutgoing(fresh).empty());
    EXPECT_FALSE(fresh.tick().values);
    EXPECT_TRUE(takeAllOutgoing(fresh).empty());
}

TEST_F(PluginSlots, AHostWriteIsNotEchoed) {
    core.writeParameter(5, 0.25f);
    EXPECT_EQ(core.parameterValue(5), 0.25f);
    EXPECT_TRUE(core.engine.hostParameters().isWriteBackPending(5));
    // The mask is two 64-bit words with one bit for a slot: slot 5 is bit 5 of the first word, the
    // value 32.
    std::array<std::uint64_t, 2> const applied = core.engine.hostParameters().takeApplied();
    EXPECT_EQ(applied[0], std::uint64_t{1} << 5);
    EXPECT_EQ(applied[1], 0u);

    // The engine holds exactly what the host wrote, so there is nothing to send back.
    EXPECT_FALSE(core.tick().values);
    EXPECT_TRUE(takeAllOutgoing(core).empty());
    EXPECT_EQ(core.parameterValue(5), 0.25f);
}

// After a write of 1.5 the host believes in 1.5 while the engine holds 1.0, so the engine's value
// has to go back. It goes once: after it is taken, a further tick stays silent.
TEST_F(PluginSlots, ClampedAndIgnoredWritesReportTheEngineValueOnce) {
    struct Case {
        char const* what;
        std::size_t index;
        float written;
        float reported;
    } const cases[] = {
        {"below the range", 5, -0.5f, 0.0f},
        {"above the range", 6, 1.5f, 1.0f},
        {"an automation slot above the range", 20, 7.0f, 1.0f},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        core.writeParameter(test.index, test.written);
        EXPECT_EQ(core.parameterValue(test.index), test.reported);
        EXPECT_TRUE(core.tick().values);
        auto const taken = takeAllOutgoing(core);
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].first, test.index);
        EXPECT_EQ(taken[0].second, test.reported);
        EXPECT_FALSE(core.tick().values);
        EXPECT_TRUE(takeAllOutgoing(core).empty());
    }

    // NaN: the engine keeps its value, which goes back to the host once.
    core.writeParameter(7, 0.75f);
    // Settles 0.75 as the engine's value before the NaN arrives, so that the value sent back can
    // be told from a default.
    core.tick();
    core.writeParameter(7, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(core.parameterValue(7), 0.75f);
    EXPECT_TRUE(core.tick().values);
    auto const taken = takeAllOutgoing(core);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], (std::pair<std::size_t, float>{7, 0.75f}));
    EXPECT_FALSE(core.tick().values);
}

TEST_F(PluginSlots, AValueChangedInsideTheEngineGoesOutOnce) {
    // The page turns the master output down: slot 1 moves inside the engine.
    kv::Transaction edit{"Output", {}, true};
    // The edit is committed as a transaction and not through writeParameter, so the host has not
    // seen the new value.
    edit.set("/master/gain", -12.0);
    ASSERT_FALSE(core.engine.dispatch(kv::Intent{kv::Intent::Kind::commit, edit}));
    EXPECT_TRUE(core.tick().values);
    float value = -1.0f;
    ASSERT_TRUE(core.takeOutgoing(1, value));
    EXPECT_EQ(value, core.parameterValue(1));
    EXPECT_FALSE(core.takeOutgoing(1, value));
}

TEST_F(PluginSlots, IndexesPastTheLastSlotAreIgnored) {
    // Slot 75 is the last one; its value is kept to show that a write just past it does not spill
    // over.
    float const before = core.parameterValue(75);
    core.writeParameter(76, 0.5f);
    core.writeParameter(1000, 0.5f);
    EXPECT_EQ(core.parameterValue(76), 0.0f);
    EXPECT_EQ(core.parameterName(76), "");
    // -1 lies outside the 0 to 1 range of a slot, so finding it unchanged proves that a refused
    // take leaves its argument alone.
    float value = -1.0f;
    EXPECT_FALSE(core.takeOutgoing(76, value));
    EXPECT_EQ(value, -1.0f);
    EXPECT_EQ(core.parameterValue(75), before);
    EXPECT_FALSE(core.tick().values);
}

TEST_F(PluginSlots, NamesFollowTheSessionFromTheNextTick) {
    EXPECT_EQ(core.parameterName(0), "Input Gain");
    EXPECT_EQ(core.parameterName(3), "Scene");
    EXPECT_EQ(core.parameterName(4), "Macro 1");
    EXPECT_EQ(core.parameterName(12), "Slot 1");
    EXPECT_FALSE(core.tick().names);

    kv::json session = core.engine.session().root();
    // The list now holds a single macro, whose name becomes that of slot 4, the first macro slot.
    session["automation"]["macros"] = kv::json::array({{{"name", "Drive"}, {"targets", kv::json::array()}}});
    ASSERT_FALSE(core.engine.load(session));
    EXPECT_EQ(core.parameterName(4), "Macro 1") << "the cached name until the tick";
    EXPECT_TRUE(core.tick().names);
    EXPECT_EQ(core.parameterName(4), "Drive");
    EXPECT_FALSE(core.tick().names);

    // A change that leaves every name as it was reports none.
    session["master"]["gain"] = -3.0;
    // Only the master gain differs from the session loaded above, so the engine takes a new
    // document while the names compare equal.
    ASSERT_FALSE(core.engine.load(session));
    EXPECT_FALSE(core.tick().names);
}

}  // namespace
