// The engine state kept in the settings between runs, and the one a newer version left.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TempHome.h"
#include "kv/app/AppSettings.h"
#include "kv/app/SavedState.h"
#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"
#include "kv/host/StateText.h"

namespace {

using kv::json;
using kv::app::SavedState;
using kv::host::PluginCore;

// Checks how SavedState carries a PluginCore's session from one run to the next through a settings
// store held in memory. Building a SavedState reads the text under "filterState" and tries to load
// it into the core; store later writes the core's state back under the same key. The tests fill or
// read the map directly and compare it with the encoded saveState of the core.
class MemorySettings final : public kv::app::SettingsStore {
public:
    // A missing key reads as an empty text, so a first run needs no special case.
    std::string get(std::string const& key) const override {
        auto const found = values.find(key);
        return found != values.end() ? found->second : std::string();
    }
    void set(std::string const& key, std::string const& value) override { values[key] = value; }
    bool save() override { return true; }
    std::map<std::string, std::string> values;
};

// Only views the bytes, so a temporary from saveState is fine: it lives until the call is done.
std::string textOf(std::vector<std::uint8_t> const& bytes) {
    return kv::host::encodeStateText({reinterpret_cast<std::byte const*>(bytes.data()), bytes.size()});
}

// Edits a copy of the session and loads it whole; a load that returns something has failed. ASSERT
// needs a void function and leaves only this helper, not the calling test.
void renameSession(PluginCore& core, std::string const& name) {
    json session = core.engine.session().root();
    session["ui"]["presetName"] = name;
    ASSERT_FALSE(core.engine.load(session));
}

class SavedStateTest : public testing::Test {
protected:
    kv::test::TempHome home;
};

TEST_F(SavedStateTest, ARestoredSessionIsStoredAgain) {
    MemorySettings settings;
    {
        // The inner block ends this core before the second is made, leaving the settings as the
        // only way for the name to get across.
        PluginCore first(kv::host::PluginKind::effect, "Standalone", "");
        SavedState const state(first, settings);
        EXPECT_FALSE(state.loaded());
        renameSession(first, "Kept");
        state.store(first, settings);
        EXPECT_EQ(settings.values["filterState"], textOf(first.saveState()));
    }
    PluginCore second(kv::host::PluginKind::effect, "Standalone", "");
    SavedState const state(second, settings);
    EXPECT_TRUE(state.loaded());
    EXPECT_EQ(second.engine.session().root()["ui"]["presetName"], "Kept");
    // Storing after a restore must write the second core's own state.
    state.store(second, settings);
    EXPECT_EQ(settings.values["filterState"], textOf(second.saveState()));
}

// The 24 bytes are the text without its terminator. They decode but do not load, so store leaves
// them alone until the session is changed.
TEST_F(SavedStateTest, AStateTheEngineRefusesIsKeptUntilTheSessionChanges) {
    // Decodes to bytes, but no version of this engine reads them.
    std::string const newer =
        kv::host::encodeStateText({reinterpret_cast<std::byte const*>("KVBL from a later Korvel"), 24});
    struct Case {
        bool userChanged;
        bool kept;
    };
    for (Case const& row : std::vector<Case>{{false, true}, {true, false}}) {
        MemorySettings settings;
        settings.values["filterState"] = newer;
        PluginCore core(kv::host::PluginKind::effect, "Standalone", "");
        SavedState const state(core, settings);
        EXPECT_FALSE(state.loaded());
        EXPECT_TRUE(state.refused());
        // Runs before any change by the user, so the first row also shows that a tick alone does
        // not count as one.
        core.tick();
        if (row.userChanged) renameSession(core, "Played tonight");
        state.store(core, settings);
        if (row.kept)
            EXPECT_EQ(settings.values["filterState"], newer);
        else
            EXPECT_EQ(settings.values["filterState"], textOf(core.saveState()));
    }
}

TEST_F(SavedStateTest, TextThatIsNoStateGivesWayToTheSession) {
    for (std::string const stored : {"", "not a state text", "0."}) {
        MemorySettings settings;
        settings.values["filterState"] = stored;
        PluginCore core(kv::host::PluginKind::effect, "Standalone", "");
        SavedState const state(core, settings);
        EXPECT_FALSE(state.loaded());
        // Unlike bytes the engine turns down, text that yields no state is not held as refused, so
        // store replaces it even with the session untouched.
        EXPECT_FALSE(state.refused());
        state.store(core, settings);
        EXPECT_EQ(settings.values["filterState"], textOf(core.saveState())) << stored;
    }
}

}  // namespace
