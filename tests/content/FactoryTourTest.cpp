// The factory library voiced and levelled as one: the full-range DI (plucked chords and
// single notes from E2 to E5, peaking at -8 dBFS) through every factory preset lands
// within 1.5 LU of one loudness, with its inter-sample peaks at or below -3 dBTP, the
// master limiter never acting and at most 40 % of its power above 3 kHz; and every
// factory module preset keeps each factory rig it fits inside those bounds.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ContentEngine.h"
#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/modulepreset/ModulePreset.h"
#include "kv/render/PresetSound.h"
#include "kv/session/Session.h"

namespace {

using kv::json;
using kv::render::SoundFigures;

/// The loudness every factory preset plays the DI at, and how far from it one may land.
constexpr double targetLufs = -23.0;
constexpr double lufsTolerance = 1.5;
constexpr double truePeakCeilingDb = -3.0;
constexpr double highShareCeiling = 0.40;

/// A module preset to apply before playing: its library path and the node it goes on.
struct Applied {
    std::string path;
    std::uint64_t track = 0;
    std::string node;
};

/// The factory preset at `path` in a fresh engine with the session's defaults (the master
/// limiter on), with `applied` on top when given, playing the tour's DI.
SoundFigures playPreset(std::string const& path, Applied const* applied) {
    auto engine = kv::test::contentEngine();
    EXPECT_FALSE(engine->load(kv::session::makeDefault()));
    json const preset = json::parse(kv::test::readText(kv::test::factoryContent / path));
    std::optional<kv::Error> refused = engine->loadPreset(preset, 0, nullptr, path);
    if (!refused && applied != nullptr)
        refused = engine->openModulePreset(applied->path, applied->track, applied->node, nullptr);
    EXPECT_FALSE(refused) << refused->message;
    engine->prepare(48000.0, 256, 1, 2);
    engine->waitForAssets();
    return kv::render::playFullRange(*engine, kv::render::tourPlay).figures;
}

/// One row of the table the library is voiced by, and every bound checked.
void expectWithinBounds(std::string const& label, SoundFigures const& figures, double lufsBand) {
    SCOPED_TRACE(label);
    std::printf("%-64s %6.1f LUFS %5.1f dBTP %5.1f dB GR %4.0f%% >3k %4.0f%% <250\n", label.c_str(),
                figures.lufs.value_or(-200.0), figures.truePeakDb, -figures.limiterDb,
                100.0 * figures.highShare, 100.0 * figures.lowShare);
    ASSERT_TRUE(figures.lufs);
    EXPECT_NEAR(*figures.lufs, targetLufs, lufsBand);
    EXPECT_LE(figures.truePeakDb, truePeakCeilingDb);
    EXPECT_EQ(figures.limiterDb, 0.0) << "the master limiter acted";
    EXPECT_LE(figures.highShare, highShareCeiling);
}

TEST(FactoryTour, EveryPresetPlaysTheDiAtOneLevelWithHeadroomAndNoPiercingTop) {
    std::vector<std::string> const presets = kv::test::factoryFiles("presets", ".kvpreset");
    ASSERT_GE(presets.size(), 24u);
    for (std::string const& path : presets)
        expectWithinBounds(path, playPreset(path, nullptr), lufsTolerance);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_CONTENT_SANITIZED 1
#endif
#endif

TEST(FactoryTour, NoModulePresetPushesAFactoryRigOutOfBounds) {
#ifdef KV_CONTENT_SANITIZED
    // Some eighty renders of the same code paths as the tour above take minutes under the
    // sanitizers; the optimised build runs them.
    GTEST_SKIP() << "the optimised build checks every module preset on every factory rig";
#endif
    std::vector<std::string> const presets = kv::test::factoryFiles("presets", ".kvpreset");
    std::vector<std::string> const modulePresets = kv::test::factoryFiles("presets/modules", ".kvmodule");
    std::uint64_t tried = 0;
    for (std::string const& modulePath : modulePresets) {
        kv::modulepreset::ReadResult const read =
            kv::modulepreset::read(json::parse(kv::test::readText(kv::test::factoryContent / modulePath)));
        ASSERT_TRUE(read.preset) << read.error;
        for (std::string const& path : presets) {
            json const preset = json::parse(kv::test::readText(kv::test::factoryContent / path));
            // A rig preset fills the first track; a session preset brings its own tracks.
            json const tracks = preset.contains("session") ? preset["session"]["tracks"]
                                                           : json::array({{{"rig", preset["rig"]}}});
            for (std::uint64_t track = 0; track < tracks.size(); ++track)
                for (json const& node : tracks[track]["rig"]["nodes"]) {
                    if (node["module"] != read.preset->module) continue;
                    Applied const applied{modulePath, track, node["id"].get<std::string>()};
                    expectWithinBounds(path + " + " + modulePath, playPreset(path, &applied), lufsTolerance);
                    ++tried;
                }
        }
    }
    EXPECT_GT(tried, 0u);
}

}  // namespace
