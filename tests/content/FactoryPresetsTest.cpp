// The factory library through the engine: every preset loads without a note or a problem
// and plays the test riff at a sane level; every module preset applies cleanly; the
// setlist's steps all exist.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "ContentEngine.h"
#include "TempFolder.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/base/MidiEvent.h"
#include "kv/modulepreset/ModulePreset.h"
#include "kv/render/RiffPlayback.h"
#include "kv/session/Session.h"
#include "kv/setlist/Setlist.h"
#include "kv/setlist/SetlistPath.h"

namespace {

namespace fs = std::filesystem;
using kv::json;

using kv::test::factoryFiles;

// The RMS starts at a floor of -200 dB, which silence keeps and which then fails the lower limit
// on the level.
struct Played {
    float peak = 0.0f;
    double rmsDb = -200.0;  ///< over the riff's notes, both channels
    bool finite = true;
};

/// The test riff played through the engine: the output's peak and its RMS over the notes.
Played playRiff(kv::Engine& engine) {
    kv::render::RiffPlayback const riff = kv::render::playTestRiff(engine);
    Played played;
    double energy = 0.0;
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < riff.output.frameCount(); ++i) {
            float const sample = riff.output.channel(c)[i];
            played.finite = played.finite && std::isfinite(sample);
            // A NaN compares false and leaves the peak as it was, so the peak cannot reveal it;
            // that is why finiteness is tracked apart.
            played.peak = std::max(played.peak, std::abs(sample));
            // The peak covers the whole output, the energy only the notes, so that a long or short
            // tail after them does not shift the RMS.
            if (i < riff.phraseFrames) energy += static_cast<double>(sample) * sample;
        }
    // The energy is summed over two channels, hence twice the frames. A steady 0.1 in both has a
    // mean square of 0.01, which is -20 dB. The guard keeps silence away from the logarithm of
    // zero.
    if (energy > 0.0) played.rmsDb = 10.0 * std::log10(energy / static_cast<double>(2 * riff.phraseFrames));
    return played;
}

TEST(FactoryPresets, EveryPresetLoadsCleanlyAndPlaysTheRiffAtASaneLevel) {
    // The search goes through subfolders too; the module presets below the same folder have
    // another ending and are left out.
    std::vector<std::string> const presets = factoryFiles("presets", ".kvpreset");
    EXPECT_GE(presets.size(), 24u);
    std::set<std::string> categories;
    float loudest = 0.0f;
    // Each starts at the far end of the scale, so the first preset's level replaces both.
    double quietestRms = 0.0, loudestRms = -200.0;
    for (std::string const& path : presets) {
        SCOPED_TRACE(path);
        // A new engine for each preset, so nothing one preset loaded can reach the next.
        auto engine = kv::test::contentEngine();
        // The master limiter off: a preset must keep its own level, not lean on it. A
        // session preset brings its own master section.
        json session = kv::session::makeDefault();
        session["master"]["limiter"] = false;
        ASSERT_FALSE(engine->load(session));
        json const preset = json::parse(kv::test::readText(kv::test::factoryContent / path));
        categories.insert(preset["meta"]["category"].get<std::string>());
        std::vector<std::string> notes;
        std::optional<kv::Error> const refused = engine->loadPreset(preset, 0, &notes, path);
        // A refusal ends the whole test, so the presets after it are not tried.
        ASSERT_FALSE(refused) << refused->message;
        EXPECT_TRUE(notes.empty()) << notes.front();
        engine->prepare(48000.0, 256, 1, 2);
        engine->waitForAssets();
        // Asks each track the session holds once the preset is in, not only the one it was loaded
        // into.
        for (json const& track : engine->session().root()["tracks"]) {
            std::span<std::string const> const problems = engine->problems(track["id"].get<std::string>());
            EXPECT_TRUE(problems.empty()) << problems.front();
        }
        // The peak limit below, 0.89, is 20 * log10(0.89), about -1.0 dBFS. The two RMS limits
        // catch a preset that is nearly silent as well as one that is much too loud.
        Played const played = playRiff(*engine);
        EXPECT_TRUE(played.finite);
        // The riff peaks at -10 dBFS into the rig: out of it, nothing comes within 1 dB of
        // full scale, and every preset is heard at an RMS of -33 to -15 dBFS.
        EXPECT_LT(played.peak, 0.89f);
        EXPECT_GT(played.rmsDb, -33.0);
        EXPECT_LT(played.rmsDb, -15.0);
        std::printf("%-58s peak %6.1f dBFS, rms %6.1f dBFS\n", path.c_str(), 20.0 * std::log10(played.peak),
                    played.rmsDb);
        loudest = std::max(loudest, played.peak);
        quietestRms = std::min(quietestRms, played.rmsDb);
        loudestRms = std::max(loudestRms, played.rmsDb);
    }
    std::printf("loudest peak %.1f dBFS; rms from %.1f to %.1f dBFS\n", 20.0 * std::log10(loudest),
                quietestRms, loudestRms);
    // Each of these categories needs at least one preset; further categories are allowed.
    for (char const* style : {"Clean", "Edge of Break-up", "Crunch", "High Gain", "Lead", "Ambient",
                              "Acoustic", "Bass", "Instruments", "Looper"})
        EXPECT_TRUE(categories.contains(style)) << style;
}

TEST(FactoryPresets, EveryModulePresetAppliesWithoutANote) {
    std::vector<std::string> const presets = factoryFiles("presets/modules", ".kvmodule");
    EXPECT_GE(presets.size(), 20u);
    std::set<std::string> modules;
    for (std::string const& path : presets) {
        SCOPED_TRACE(path);
        kv::modulepreset::ReadResult const read =
            kv::modulepreset::read(json::parse(kv::test::readText(kv::test::factoryContent / path)));
        // Must stop the test when reading failed, since the preset is dereferenced from here on.
        ASSERT_TRUE(read.preset) << read.error;
        modules.insert(read.preset->module);
        auto engine = kv::test::contentEngine();
        json session = kv::session::makeDefault();
        // The rig holds a single module of the type the preset was made for. Its id "node" on
        // track 0 is the target that openModulePreset is given below, so the two must stay the
        // same.
        session["tracks"][0]["rig"] = {
            {"nodes", json::array({{{"id", "node"}, {"module", read.preset->module}}})},
            {"connections",
             json::array({{{"from", "input"}, {"to", "node"}}, {{"from", "node"}, {"to", "output"}}})}};
        ASSERT_FALSE(engine->load(session));
        std::vector<std::string> notes;
        std::optional<kv::Error> const refused = engine->openModulePreset(path, 0, "node", &notes);
        ASSERT_FALSE(refused) << refused->message;
        // A note fails the test even though the preset was accepted, so a preset that applies only
        // with a remark does not pass.
        EXPECT_TRUE(notes.empty()) << notes.front();
        engine->prepare(48000.0, 256, 1, 2);
        engine->waitForAssets();
        std::span<std::string const> const problems = engine->problems("track-1");
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    // Each of these module types needs at least one factory preset; the set may hold others.
    for (char const* main : {"core.amp.tube", "core.cab.cabinet", "core.drive.overdrive", "core.delay.delay",
                             "core.reverb.reverb", "core.dynamics.compressor", "core.eq.parametric",
                             "core.instrument.sampler", "core.instrument.strings"})
        EXPECT_TRUE(modules.contains(main)) << main;
}

TEST(FactoryPresets, TheSetlistStepsThroughFactoryPresets) {
    std::vector<std::string> const setlists = factoryFiles("setlists", ".kvsetlist");
    // Exactly one setlist is expected, and the test must stop otherwise, since the first entry is
    // used next.
    ASSERT_EQ(setlists.size(), 1u);
    EXPECT_TRUE(kv::setlist::isSetlistPath(setlists[0]));
    kv::setlist::ReadResult const read =
        kv::setlist::read(json::parse(kv::test::readText(kv::test::factoryContent / setlists[0])));
    ASSERT_TRUE(read.setlist) << read.error;
    EXPECT_GE(read.setlist->steps.size(), 6u);
    // A step's preset is a path relative to the factory content, the same form that factoryFiles
    // returns.
    for (kv::setlist::Step const& step : read.setlist->steps)
        EXPECT_TRUE(fs::is_regular_file(kv::test::factoryContent / step.preset)) << step.preset;
}

}  // namespace
