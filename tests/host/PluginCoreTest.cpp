/*
 * Drives a PluginCore as a host would: it makes one, prepares it with a rate, block size and
 * channel counts, sends silent blocks and calls tick. Results are read from the engine, the
 * startup times and the log. A new graph or new settings reach the audio side only while blocks
 * are processed, so coreSilentBlock often stands between a change and its check. The input layout,
 * the instrument pick and the content folder search are plain functions and are tested from tables
 * without a core.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/host/ContentFolder.h"
#include "kv/host/PluginCore.h"
#include "kv/host/SharedCalibration.h"
#include "kv/platform/Folders.h"
#include "kv/session/TrackEdits.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using kv::host::InputLayout;
using kv::host::PluginCore;
using kv::host::PluginKind;

/// How many of the shared log's kept lines end with `text`.
std::size_t coreLogLinesEndingWith(PluginCore const& core, std::string const& text) {
    // Only the end of a line is compared, so whatever precedes the text does not matter. Counting
    // the matches lets a test ask for exactly one report.
    std::vector<std::string> const lines = core.logger->recent(400);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](std::string const& line) { return line.ends_with(text); }));
}

/// Runs `blocks` blocks of silence through a prepared core (2 outputs).
void coreSilentBlock(PluginCore& core, std::size_t inputs, std::size_t frames, int blocks = 1) {
    // The pointer lists below point into these buffers, so neither may be resized after that. The
    // output is not handed back: callers look at what processing did to the core.
    std::vector<std::vector<float>> in(inputs, std::vector<float>(frames, 0.0f));
    std::vector<std::vector<float>> out(2, std::vector<float>(frames, 0.0f));
    std::vector<float const*> inPointers;
    for (auto const& channel : in) inPointers.push_back(channel.data());
    std::vector<float*> outPointers{out[0].data(), out[1].data()};
    for (int block = 0; block < blocks; ++block) core.process(inPointers, outPointers, frames, {}, nullptr);
}

TEST(PluginCore, InputLayoutFollowsTheBuses) {
    // Traced from the rows: with one or two channels on both buses the layout has four channels,
    // and the list says which incoming channel feeds each. A mono bus is used twice, and aux
    // counts on after main, so 2 + 1 gives 0, 1, 2, 2. In the other rows the first number is just
    // the main count and the list stays zero. The second number is main plus aux throughout, as 5
    // for 2 + 3.
    struct Case {
        unsigned main, aux;
        InputLayout expected;
    } const cases[] = {
        {1, 1, {4, 2, true, {0, 0, 1, 1}}},  // mono + mono: main, main, aux, aux
        {2, 2, {4, 4, true, {0, 1, 2, 3}}},  {2, 1, {4, 3, true, {0, 1, 2, 2}}},
        {1, 2, {4, 3, true, {0, 0, 1, 2}}},  {2, 0, {2, 2, false, {0, 0, 0, 0}}},  // the app's default
        {0, 0, {0, 0, false, {0, 0, 0, 0}}},                                       // the plug-in
        {1, 0, {1, 1, false, {0, 0, 0, 0}}}, {0, 2, {0, 2, false, {0, 0, 0, 0}}},
        {3, 1, {3, 4, false, {0, 0, 0, 0}}}, {2, 3, {2, 5, false, {0, 0, 0, 0}}},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(std::to_string(test.main) + " + " + std::to_string(test.aux));
        EXPECT_EQ(PluginCore::inputLayout(test.main, test.aux), test.expected);
    }
}

TEST(PluginCore, InstrumentPickIsByByteOrderNotRegistrationOrder) {
    auto manifest = [](char const* id, char const* category) {
        return json{{"id", id}, {"category", category}};
    };
    // The smallest id wins whatever its place in the list. Bytes count as unsigned: "é" starts
    // with 0xC3, which as a signed char would be negative and sort before "zz". An entry with no
    // id, with a number as id, or that is no object at all is passed over without ending the
    // search.
    struct Case {
        char const* what;
        json manifests;
        std::optional<std::string> expected;
    } const cases[] = {
        {"none", json::array(), std::nullopt},
        {"no instrument", json::array({manifest("b", "drive")}), std::nullopt},
        {"later and smaller wins",
         json::array({manifest("b.synth", "instrument"), manifest("a.synth", "instrument"),
                      manifest("c", "instrument")}),
         "a.synth"},
        {"capitals sort before small letters",
         json::array({manifest("a.x", "instrument"), manifest("Z.x", "instrument")}), "Z.x"},
        {"bytes above 127 sort last",
         json::array({manifest("\xc3\xa9t\xc3\xa9", "instrument"), manifest("zz", "instrument")}), "zz"},
        {"category must match exactly",
         json::array(
             {manifest("a", "Instrument"), manifest("b", "instruments"), manifest("c", "instrument")}),
         "c"},
        {"odd entries are passed over",
         json::array({json{{"category", "instrument"}}, json{{"id", 5}, {"category", "instrument"}},
                      json("x"), manifest("d", "instrument")}),
         "d"},
        {"not a list", json::object(), std::nullopt},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(PluginCore::firstInstrument(test.manifests), test.expected);
    }
}

TEST(PluginCore, ThePlugInsFirstSessionPlaysTheFirstInstrument) {
    PluginCore core(PluginKind::instrument, "CLAP", "");
    json const& tracks = core.engine.session().root()["tracks"];
    // With no tracks the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(tracks.empty());
    for (json const& track : tracks) {
        json const* instrument = kv::session::instrumentOf(track);
        // Must end the test, since the next line reads through the pointer.
        ASSERT_NE(instrument, nullptr) << track.dump();
        EXPECT_EQ((*instrument)["module"], "core.instrument.sampler");
    }

    // The effect kind is the counterpart: its first track starts without an instrument.
    PluginCore app(PluginKind::effect, "Standalone", "");
    EXPECT_EQ(kv::session::instrumentOf(app.engine.session().root()["tracks"][0]), nullptr);
    EXPECT_EQ(coreLogLinesEndingWith(app, "[host] instance made: Standalone"), 1u);
}

TEST(PluginCore, FindsItsFoldersUnderTheUserRoot) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    fs::path const root = fs::path(std::getenv("XDG_DATA_HOME")) / "Korvel";
    EXPECT_EQ(core.locations.userLibrary, root / "Library");
    EXPECT_EQ(core.locations.factoryFolder, kv::host::contentFolderFor(kv::platform::currentModule()));
}

TEST(PluginCore, ContentFolderSearch) {
    kv::test::TempFolder folder;
    fs::path const module = folder / "prefix/bin/korvel";
    fs::path const installed = folder / "prefix/share/korvel/content";
    fs::path const beside = folder / "prefix/bin/content";
    fs::path const system = folder / "usr/share/korvel/content";
    // The three flags say which candidate folders exist. The order of preference is the install
    // prefix, then beside the program, then system-wide; if none exists, the prefix is still the
    // answer, so the result is a path and not a promise that the folder is there.
    struct Case {
        char const* what;
        bool installed, beside, system;
        fs::path expected;
    } const cases[] = {
        {"all there: the install prefix", true, true, true, installed},
        {"beside the program", false, true, true, beside},
        {"system-wide only", false, false, true, system},
        {"none: the first stays", false, false, false, installed},
        {"prefix and system", true, false, true, installed},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        // Each case starts from an empty tree, or a folder made for an earlier case would win
        // here. Only the program's folder is made, not the program file.
        fs::remove_all(folder / "prefix");
        fs::remove_all(folder / "usr");
        fs::create_directories(module.parent_path());
        if (test.installed) fs::create_directories(installed);
        if (test.beside) fs::create_directories(beside);
        if (test.system) fs::create_directories(system);
        EXPECT_EQ(kv::host::contentFolderFor(module, system), test.expected);
    }
    // A file where the folder should be does not count.
    fs::remove_all(folder / "prefix");
    fs::create_directories(module.parent_path());
    kv::test::writeFile(beside, "not a folder");
    // The system folder is pointed at a path that does not exist, so nothing is found and the
    // answer falls back to the prefix.
    EXPECT_EQ(kv::host::contentFolderFor(module, folder / "nowhere"), installed);

    // The plug-in lies one folder deeper in its prefix, under the CLAP folder of lib.
    fs::remove_all(folder / "prefix");
    fs::create_directories(installed);
    // From prefix/lib/clap the search has to climb two levels to reach the prefix, where it climbs
    // one from prefix/bin. The plug-in files are not there yet, so their paths alone must be
    // enough.
    for (char const* plugin : {"prefix/lib/clap/Korvel.clap", "prefix/lib64/clap/Korvel.clap"}) {
        SCOPED_TRACE(plugin);
        EXPECT_EQ(kv::host::contentFolderFor(folder / plugin, folder / "nowhere"), installed);
    }
    // A link to the plug-in, as a user's ~/.clap holds, counts where it leads.
    kv::test::writeFile(folder / "prefix/lib/clap/Korvel.clap", "plug-in");
    fs::create_directories(folder / "home/.clap");
    fs::create_symlink(folder / "prefix/lib/clap/Korvel.clap", folder / "home/.clap/Korvel.clap");
    // The expected path is canonical because following the link may also resolve links in the
    // temporary folder's own path.
    EXPECT_EQ(kv::host::contentFolderFor(folder / "home/.clap/Korvel.clap", folder / "nowhere"),
              fs::canonical(installed));
    // Elsewhere a folder named clap is no CLAP folder of a prefix.
    EXPECT_EQ(kv::host::contentFolderFor(folder / "prefix/opt/clap/Korvel.clap", folder / "nowhere"),
              folder / "prefix/opt/share/korvel/content");
}

TEST(PluginCore, APrepareForBlocksOfZeroFramesPreparesForOne) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    core.prepare(44100.0, 0, 2, 0, 2);
    // A limit of 0 is raised to 1, and the log line states the raised value.
    EXPECT_EQ(core.engine.processSpec().maxBlockFrames, 1u);
    EXPECT_EQ(coreLogLinesEndingWith(
                  core, "[host] the host prepared 44100 Hz, blocks up to 1; reported latency 0 samples"),
              1u);
    // A block of one frame must then run through the prepared core.
    coreSilentBlock(core, 2, 1);
}

json shifterSession(PluginCore& core) {
    // A copy, so the core's own session stays as it is until a test loads the result. The first
    // track's rig becomes input, shift, output in a row.
    json session = core.engine.session().root();
    session["tracks"][0]["rig"] = {
        {"nodes", json::array({{{"id", "shift"}, {"module", "core.pitch.shifter"}}})},
        {"connections",
         json::array({{{"from", "input"}, {"to", "shift"}}, {{"from", "shift"}, {"to", "output"}}})}};
    return session;
}

TEST(PluginCore, LatencyIsReportedOnceAndNeverForAPrepare) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    core.prepare(48000.0, 256, 2, 0, 2);
    // Nothing has changed since prepare, so the first tick has no latency to report.
    EXPECT_FALSE(core.tick().latency);

    // The tick that compiles the shifter's graph reports its latency, once.
    ASSERT_FALSE(core.engine.load(shifterSession(core)));
    EXPECT_TRUE(core.tick().latency);
    std::int32_t const latency = static_cast<std::int32_t>(0.005 * 48000);  // the shifter's 5 ms
    // At 48000 Hz this is 240 samples. The "[host] " in front keeps out the line that prepare
    // logs, where "reported latency" follows a semicolon.
    EXPECT_EQ(coreLogLinesEndingWith(core, "[host] reported latency " + std::to_string(latency) + " samples"),
              1u);
    for (int i = 0; i < 3; ++i) {
        coreSilentBlock(core, 2, 256, 8);  // the audio thread takes the graph and fades over
        EXPECT_FALSE(core.tick().latency);
    }
    // Once the blocks have run, the engine's own figure must match the one in the log.
    EXPECT_EQ(core.engine.latencySamples(), static_cast<std::uint64_t>(latency));

    // Prepared again at twice the rate: prepare states the new latency in its own line,
    // and no tick reports it again, neither before nor after the audio plays the graph.
    core.prepare(96000.0, 256, 2, 0, 2);
    // Twice the rate doubles the 5 ms to 480 samples, and this line alone tells of it.
    EXPECT_EQ(coreLogLinesEndingWith(
                  core, "[host] the host prepared 96000 Hz, blocks up to 256; reported latency " +
                            std::to_string(2 * latency) + " samples"),
              1u);
    // Here the tick comes before the blocks, unlike in the loop above, so the first tick sees the
    // core before any audio has run at the new rate.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(core.tick().latency);
        coreSilentBlock(core, 2, 256, 8);
    }
    EXPECT_EQ(core.engine.latencySamples(), static_cast<std::uint64_t>(2 * latency));

    // The shifter leaves: the drop to 0 is reported once.
    json plain = core.engine.session().root();
    // The connections have to change along with the nodes, or they would still name the removed
    // "shift".
    plain["tracks"][0]["rig"]["nodes"] = json::array();
    plain["tracks"][0]["rig"]["connections"] = json::array({{{"from", "input"}, {"to", "output"}}});
    ASSERT_FALSE(core.engine.load(plain));
    EXPECT_TRUE(core.tick().latency);
    EXPECT_EQ(coreLogLinesEndingWith(core, "[host] reported latency 0 samples"), 1u);
    coreSilentBlock(core, 2, 256, 8);
    EXPECT_FALSE(core.tick().latency);
}

TEST(PluginCore, TheFirstTickAfterAudioSetsTheAudioRunningTime) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    core.prepare(48000.0, 64, 2, 0, 2);
    core.tick();
    // -1 stands for not yet: a tick without any audio before it must leave the time unset.
    EXPECT_EQ(core.startup.audioRunningMs.load(), -1.0);
    coreSilentBlock(core, 2, 64);
    core.tick();
    double const first = core.startup.audioRunningMs.load();
    EXPECT_GE(first, 0.0);
    coreSilentBlock(core, 2, 64);
    core.tick();
    // Exact equality is right for a double here, because the stored value must not be written a
    // second time.
    EXPECT_EQ(core.startup.audioRunningMs.load(), first);
    EXPECT_EQ(core.startup.editorOpenedMs.load(), -1.0);
}

TEST(PluginCore, CalibrationReachesTheInputGuard) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    core.prepare(48000.0, 64, 2, 0, 2);
    auto record = [](std::optional<float> trimDb, std::optional<float> peakDb, float guardDb) {
        kv::audio::Calibration calibration;
        calibration.trimDb = trimDb;
        calibration.peakDb = peakDb;
        calibration.guardDb = guardDb;
        return calibration;
    };
    // The guard level is held between -30 and 0 dB, so -45 gives -30 and 3 gives 0. Without a trim
    // the correction is 0, even though -9 would be in range.
    struct Case {
        char const* what;
        kv::audio::Calibration calibration;
        float correctionDb;
    } const cases[] = {
        {"a guard level in range", record(2.0f, -12.0f, -6.0f), -6.0f},
        {"below the range", record(0.0f, -12.0f, -45.0f), -30.0f},
        {"above the range", record(0.0f, std::nullopt, 3.0f), 0.0f},
        {"no trim resets even with a guard level", record(std::nullopt, -12.0f, -9.0f), 0.0f},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        core.applyCalibration(test.calibration, {});
        coreSilentBlock(core, 2, 64);  // the audio thread takes the settings
        // The values are passed on or replaced by a limit, not computed, so the floats can be
        // compared exactly.
        EXPECT_EQ(core.engine.inputGuard().correctionDb(), test.correctionDb);
    }
}

TEST(PluginCore, TheSharedCalibrationIsAppliedWhenMade) {
    // The three levels differ, so the -4 found in the guard further down can only be the guard
    // level.
    kv::audio::Calibration calibration;
    calibration.trimDb = 1.5f;
    calibration.peakDb = -10.0f;
    calibration.guardDb = -4.0f;
    // Both the calibration and the phrase must be on disk before the core is made, since nothing
    // here hands them to it afterwards.
    ASSERT_TRUE(kv::sharedCalibration::write(calibration));
    std::vector<float> const phrase(4800, 0.25f);
    kv::sharedCalibration::writePhrase(phrase);
    fs::path const folder = fs::path(std::getenv("XDG_DATA_HOME")) / "Korvel/Calibration";
    {
        PluginCore core(PluginKind::instrument, "CLAP", "");
        // Prepared without any inputs, and the correction must reach the guard all the same once a
        // block has run.
        core.prepare(48000.0, 32, 0, 0, 2);
        coreSilentBlock(core, 0, 32);
        EXPECT_EQ(core.engine.inputGuard().correctionDb(), -4.0f);
        json const state = core.toneMatcher->state();
        EXPECT_EQ(state["sources"]["phrase"], true) << state.dump();
    }
    // Removed after the first core is gone, so the next one finds no recorded phrase and later
    // tests do not pick up this calibration.
    fs::remove_all(folder);
    PluginCore without(PluginKind::effect, "Standalone", "");
    EXPECT_EQ(without.toneMatcher->state()["sources"]["phrase"], false);
}

}  // namespace
