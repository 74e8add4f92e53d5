/*
 * Checks that a PluginCore's state survives being saved to bytes and loaded again, and that bad
 * bytes are refused. On the main thread saveState encodes whatever has changed; on another thread
 * it returns the bytes cached by the last refresh, which a tick brings up to date. A refused
 * loadState leaves the session as it was and logs the reason, so the failure tests check both. The
 * expected bytes come from encodeState, called directly with the same session and modules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"
#include "kv/preset/StateBlob.h"
#include "kv/session/Session.h"

namespace {

using kv::json;
using kv::host::PluginCore;
using kv::host::PluginKind;
using StateBytes = std::vector<std::uint8_t>;

/// The shared log's newest line.
std::string newestStateLogLine(PluginCore const& core) {
    // An empty log gives an empty string, so the caller's comparison fails normally instead of
    // reading the back of an empty vector.
    std::vector<std::string> const lines = core.logger->recent(1);
    return lines.empty() ? std::string() : lines.back();
}

// `bytes` is taken by value, so one valid state can serve several cases. The view carries no
// terminating zero into the result.
StateBytes stateWith(StateBytes bytes, std::string_view extra) {
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    return bytes;
}

/// A session the default one is not: a gain node and a quieter master.
json editedSession(PluginCore& core) {
    // This is a copy: the core keeps its own session until the caller loads the result.
    json session = core.engine.session().root();
    session["master"]["gain"] = -6.0;
    session["tracks"][0]["rig"] = {
        {"nodes", json::array({{{"id", "g"}, {"module", "core.utility.gain"}}})},
        {"connections", json::array({{{"from", "input"}, {"to", "g"}}, {{"from", "g"}, {"to", "output"}}})}};
    return session;
}

TEST(PluginState, RoundTripsTheSession) {
    PluginCore saving(PluginKind::effect, "Standalone", "");
    ASSERT_FALSE(saving.engine.load(editedSession(saving)));
    StateBytes const saved = saving.saveState();
    // Checked first, and fatally, because the next line reads four bytes from the start.
    ASSERT_GT(saved.size(), 5u);
    EXPECT_EQ(StateBytes(saved.begin(), saved.begin() + 4), (StateBytes{'K', 'V', 'B', 'L'}));
    EXPECT_FALSE(saving.refreshState()) << "saveState on the main thread refreshed already";

    // The loading core differs in kind and format name, so a state is shown not to be tied to the
    // core that saved it.
    PluginCore loading(PluginKind::instrument, "CLAP", "");
    ASSERT_TRUE(loading.loadState(saved));
    EXPECT_EQ(loading.engine.session().root(), saving.engine.session().root());
    // The cached bytes are the loaded session re-encoded by this build.
    StateBytes const again = loading.saveState();
    // No slot was written, so they are all zero, yet the array has to be passed: a state encoded
    // without it has different bytes.
    std::array<float, PluginCore::automationSlots> const noSlots{};
    EXPECT_EQ(again, kv::preset::encodeState(loading.engine.session().root(), loading.engine.modules(), noSlots));
    // Encoding must depend on the content alone: another core holding the same session gives the
    // same bytes.
    EXPECT_EQ(again, saved);
}

/// A host's write is in the state saved right after it, with no tick between, and so is
/// an automation slot's value, bound or not; the state saved again after loading is the
/// same bytes.
TEST(PluginState, HostWritesAndSlotValuesAreSavedAtOnce) {
    struct Case {
        std::size_t slot;
        float value;
    };
    // The slots run from the first to the last, 0 to 75, and include both session parameters and
    // automation slots.
    for (Case const test : {Case{1, 0.25f}, Case{0, 0.75f}, Case{2, 1.0f}, Case{5, 0.5f}, Case{12, 0.3f},
                            Case{40, 0.125f}, Case{75, 1.0f}}) {
        PluginCore saving(PluginKind::instrument, "CLAP", "");
        saving.writeParameter(test.slot, test.value);
        StateBytes const saved = saving.saveState();
        PluginCore loading(PluginKind::instrument, "CLAP", "");
        ASSERT_TRUE(loading.loadState(saved)) << test.slot;
        loading.tick();
        // The value may be off by a rounding error, but the bytes below must match exactly, so
        // that repeated saving and loading does not drift.
        EXPECT_NEAR(loading.parameterValue(test.slot), test.value, 1e-6) << test.slot;
        EXPECT_EQ(loading.saveState(), saved) << test.slot;
    }
}

/// A state saved before the slots' values were kept loads, and leaves the slots alone.
TEST(PluginState, AStateWithoutSlotValuesStillLoads) {
    PluginCore core(PluginKind::instrument, "CLAP", "");
    // Leaving out the slot array gives the form that has no slot values.
    StateBytes const old = kv::preset::encodeState(core.engine.session().root(), core.engine.modules());
    // Written before the load, so a load that reset the slots would show here as something other
    // than 0.4.
    core.writeParameter(20, 0.4f);
    ASSERT_TRUE(core.loadState(old));
    core.tick();
    EXPECT_FLOAT_EQ(core.parameterValue(20), 0.4f);
    StateBytes const saved = core.saveState();
    EXPECT_NE(saved, old) << "the state now carries the slots";
    PluginCore other(PluginKind::instrument, "CLAP", "");
    ASSERT_TRUE(other.loadState(saved));
    // Read with no tick after loadState, which therefore brings in the slot values by itself.
    EXPECT_FLOAT_EQ(other.parameterValue(20), 0.4f);
}

TEST(PluginState, AHostsTrailingDataIsAllowedOnlyAfterItsMarker) {
    PluginCore source(PluginKind::effect, "Standalone", "");
    ASSERT_FALSE(source.engine.load(editedSession(source)));
    StateBytes const valid = source.saveState();
    std::string const marker(PluginCore::hostTrailer);
    ASSERT_EQ(marker.size(), 15u);

    // Extra bytes pass only if the marker is the very end of the data. 11 bytes of host data and
    // the 15 of the marker are 26 extra bytes and load; the marker and an "x" are 16, and their
    // last 15 are not the marker, so they fail. Removing the marker must still leave a state with
    // its header.
    struct Case {
        char const* what;
        StateBytes bytes;
        std::string error;  // empty: it loads
    } const cases[] = {
        {"the state alone", valid, ""},
        {"host data ending in the marker", stateWith(valid, "\x01\x02host data" + marker), ""},
        {"the marker right after the state", stateWith(valid, marker), ""},
        {"other extra data", stateWith(valid, "\x01\x02host data"), "the saved state is damaged"},
        {"the marker not at the end", stateWith(valid, marker + "x"), "the saved state is damaged"},
        {"the marker alone, 15 bytes", stateWith({}, marker), "this is not a saved Korvel state"},
        {"one byte and the marker", stateWith({}, "K" + marker), "this is not a saved Korvel state"},
        {"nothing", {}, "this is not a saved Korvel state"},
        // The marker is read as the state's body: what a host appended is judged as ours.
        {"the header and the marker", stateWith({'K', 'V', 'B', 'L', 1}, marker),
         "a preset must be an object"},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        PluginCore core(PluginKind::effect, "Standalone", "");
        // The revision would also give away a reload that ended with equal content, which
        // comparing the documents would miss.
        std::uint64_t const revision = core.engine.session().revision();
        // Compared with the end of the log line, as the logger may put more in front.
        std::string const line = "[host] could not restore the saved state: " + test.error;
        bool const loaded = core.loadState(test.bytes);
        EXPECT_EQ(loaded, test.error.empty());
        if (loaded) {
            EXPECT_EQ(core.engine.session().root(), source.engine.session().root());
        } else {
            EXPECT_EQ(core.engine.session().revision(), revision) << "the session stays as it was";
            EXPECT_TRUE(newestStateLogLine(core).ends_with(line)) << newestStateLogLine(core);
        }
    }
}

TEST(PluginState, ASessionTheEngineRefusesIsNotLoaded) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    json session = kv::session::makeDefault();
    session["tracks"] = json::array();
    // Nine tracks are one over the limit of 8. encodeState does not mind, so the bytes are well
    // formed and the refusal comes from the engine when it loads the document.
    for (int i = 0; i < 9; ++i)
        session["tracks"].push_back(kv::session::makeTrack("t" + std::to_string(i), "T"));
    StateBytes const tooMany = kv::preset::encodeState(session, core.engine.modules());
    ASSERT_FALSE(tooMany.empty());
    // A copy and not a reference, or the comparison after the load would be between the session
    // and itself.
    json const before = core.engine.session().root();
    EXPECT_FALSE(core.loadState(tooMany));
    EXPECT_EQ(core.engine.session().root(), before);
    std::string const newest = newestStateLogLine(core);
    EXPECT_TRUE(
        newest.ends_with("[host] could not restore the saved state: the document was not loaded: a session "
                         "holds at most 8 tracks"))
        << newest;
}

TEST(PluginState, OffTheMainThreadTheBytesAreThoseOfTheLastTick) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    core.tick();
    // The bytes of the unedited session, which the other thread must still get after the edit
    // below.
    StateBytes const before = core.saveState();
    ASSERT_FALSE(core.engine.load(editedSession(core)));

    // The thread is joined before the bytes are returned, so it never uses the core at the same
    // time as the test's thread.
    auto saveOnAnotherThread = [&core] {
        StateBytes bytes;
        std::thread host([&] { bytes = core.saveState(); });
        host.join();
        return bytes;
    };
    EXPECT_EQ(saveOnAnotherThread(), before) << "the edit is not encoded until a tick";
    // The flag reports that this tick encoded new bytes; the tick at the end finds them up to date
    // and reports none.
    EXPECT_TRUE(core.tick().state);
    StateBytes const after = saveOnAnotherThread();
    EXPECT_NE(after, before);
    std::array<float, PluginCore::automationSlots> const noSlots{};
    EXPECT_EQ(after, kv::preset::encodeState(core.engine.session().root(), core.engine.modules(), noSlots));
    EXPECT_FALSE(core.tick().state) << "nothing changed since";
}

}  // namespace
