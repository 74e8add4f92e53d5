// The computed factory content: the cabinet voices' cab models and the default sampler
// instrument, as the build stages them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CabinetDesigns.h"
#include "ContentEngine.h"
#include "GeneratedContent.h"
#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/cab/CabModel.h"
#include "kv/modules/instrument/Instrument.h"
#include "kv/session/Session.h"

namespace {

namespace fs = std::filesystem;
using kv::json;

// A file that parses as JSON but is no valid model fails the running test and yields a default
// model, so callers go on without a check of their own.
kv::cab::CabModel readCab(std::string const& name) {
    std::string error;
    std::optional<kv::cab::CabModel> model = kv::cab::CabModel::fromJson(
        json::parse(kv::test::readText(kv::test::factoryContent / "cabs" / name)), error);
    EXPECT_TRUE(model) << name << ": " << error;
    return model.value_or(kv::cab::CabModel{});
}

/// The cabinet at the cabinet module's default microphone placement.
double levelAt(kv::cab::CabModel const& model, double hertz) {
    return kv::cab::cabLevelDb(model, {0.3, 2.0}, hertz);
}

// Finds the cabinet voices through the registry rather than a list, so a new voice whose first
// slot defaults to a file in "cabs/" is tested without a change here, except for the count at the
// end.
TEST(FactoryCabs, EveryCabinetVoicePlaysItsModel) {
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    std::set<std::string> named;
    for (kv::ModuleFactory const& factory : registry.factories()) {
        // The check for an empty list comes first because slots[0] needs at least one slot.
        if (factory.info.slots.empty() || !factory.info.slots[0].defaultPath.starts_with("cabs/")) continue;
        std::string const voice(factory.info.id);
        SCOPED_TRACE(voice);
        named.insert(std::string(factory.info.slots[0].defaultPath));
        auto engine = kv::test::contentEngine();
        json session = kv::session::makeDefault();
        // The voice is the only node between input and output, so a problem on the track points to
        // it.
        session["tracks"][0]["rig"] = {{"nodes", json::array({{{"id", "cab"}, {"module", voice}}})},
                                       {"connections", json::array({{{"from", "input"}, {"to", "cab"}},
                                                                    {{"from", "cab"}, {"to", "output"}}})}};
        ASSERT_FALSE(engine->load(session));
        engine->prepare(48000.0, 256, 1, 2);
        // The problems are read only after this wait, when loading the model has had its chance to
        // fail.
        engine->waitForAssets();
        std::span<std::string const> const problems = engine->problems("track-1");
        // The streamed text is evaluated only when the expectation fails, so front() is not called
        // on an empty span.
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    // One model for each cabinet the lineup names, and no other.
    std::set<std::string> made;
    for (kv::content::CabinetTraits const& cabinet : kv::content::factoryCabinets())
        made.insert(std::string("cabs/") + cabinet.file);
    // Comparing sets catches both directions: a voice that names a file no cabinet makes, and a
    // cabinet no voice names. Two voices that share a file count once.
    EXPECT_EQ(named, made);
    EXPECT_EQ(named.size(), 10u);
}

TEST(FactoryCabs, EveryModelSoundsUnlikeEveryOther) {
    // The distance of two cabinets: the RMS of their level difference in dB over sixth
    // octaves from 60 Hz to 10 kHz, each curve's mean taken off (so loudness alone does not
    // count). Two cabinets that differ audibly differ by well over 1 dB.
    std::vector<kv::content::CabinetTraits> const& cabinets = kv::content::factoryCabinets();
    std::vector<std::vector<double>> curves;
    for (kv::content::CabinetTraits const& cabinet : cabinets) {
        kv::cab::CabModel const model = readCab(cabinet.file);
        std::vector<double> curve;
        // Steps by a factor of 2^(1/6), about 1.122: 60, 67.3, 75.6 and so on up to about 9676 Hz,
        // which makes 45 points. All curves use the same points, so index k means the same
        // frequency in each.
        for (double hertz = 60.0; hertz <= 10000.0; hertz *= std::pow(2.0, 1.0 / 6.0))
            curve.push_back(levelAt(model, hertz));
        double mean = 0.0;
        for (double level : curve) mean += level / static_cast<double>(curve.size());
        // With the mean gone, a curve that is 3 dB louder at every point becomes equal to the
        // other and has distance 0 to it.
        for (double& level : curve) level -= mean;
        curves.push_back(curve);
    }
    std::string table = "spectral distance, dB\n";
    double nearest = 1e9;
    for (std::size_t a = 0; a < curves.size(); ++a) {
        char row[64];
        std::snprintf(row, sizeof row, "%-24s", cabinets[a].file);
        table += row;
        for (std::size_t b = 0; b < curves.size(); ++b) {
            double sum = 0.0;
            for (std::size_t k = 0; k < curves[a].size(); ++k)
                sum += std::pow(curves[a][k] - curves[b][k], 2.0);
            // For example, curves that lie 3 dB apart at every point, above in one half and below
            // in the other, have a distance of 3.0 and pass the limit of 2.0.
            double const distance = std::sqrt(sum / static_cast<double>(curves[a].size()));
            std::snprintf(row, sizeof row, " %5.1f", distance);
            table += row;
            // The diagonal is printed as 0.0 but must stay out of the minimum and the limit, which
            // it would break. The other pairs come up twice, once in each order, so that the table
            // is complete.
            if (a == b) continue;
            nearest = std::min(nearest, distance);
            EXPECT_GT(distance, 2.0) << cabinets[a].file << " and " << cabinets[b].file << " sound alike";
        }
        table += "\n";
    }
    // Printed on a passing run too, so the margin over the limit can be read after a model
    // changes.
    std::printf("%sclosest pair: %.1f dB\n", table.c_str(), nearest);
}

TEST(FactoryCabs, EachModelIsTheCabinetItsNameDescribes) {
    // Band levels (dB, relative to 1 kHz) that the kinds of cabinet are known for.
    auto const relative = [](std::string const& name, double hertz) {
        kv::cab::CabModel const model = readCab(name);
        return levelAt(model, hertz) - levelAt(model, 1000.0);
    };
    struct Case {
        char const* what;
        char const* more;
        char const* less;
        double hertz;
    } const cases[] = {
        {"a 1x15 bass box reaches deeper than a guitar 4x12", "bass-115-deep.json", "closed-412-vintage.json",
         50.0},
        {"an 8x10 reaches deeper than a 4x10", "bass-810-deep.json", "bass-410-punch.json", 45.0},
        {"a 4x10 with a horn has more top than an 8x10", "bass-410-punch.json", "bass-810-deep.json", 6000.0},
        {"a closed 2x12 has more low end than an open 2x12", "closed-212-warm.json", "open-212-bright.json",
         90.0},
        {"a closed 4x12 thumps more than a small open 1x10", "closed-412-vintage.json", "open-110-small.json",
         100.0},
        {"the bright open 2x12 has more top than the warm closed one", "open-212-bright.json",
         "closed-212-warm.json", 5000.0},
        {"the tight modern 4x12 has more top than the vintage one", "closed-412-tight.json",
         "closed-412-vintage.json", 5000.0},
        {"the airy 1x12 has more air than the small 1x10", "open-112-airy.json", "open-110-small.json",
         4000.0},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        // The margin is 1 dB: if the lesser cabinet is at -8 dB relative to its 1 kHz level, the
        // other must be above -7 dB.
        EXPECT_GT(relative(test.more, test.hertz), relative(test.less, test.hertz) + 1.0);
    }
    // A guitar speaker has no tweeter: its top end is far below its mids.
    for (kv::content::CabinetTraits const& cabinet : kv::content::factoryCabinets()) {
        // Bass cabinets are left out, since one of them may have a horn, as the 4x10 above.
        if (cabinet.bass) continue;
        EXPECT_LT(relative(cabinet.file, 9000.0), -12.0) << cabinet.file;
    }
}

// E2 to E6 spans 48 semitones, so steps of three give 17 roots, and 17 roots in 3 velocity layers
// give the 51 samples. C-1 to G9 is the whole MIDI range, notes 0 to 127.
TEST(FactoryInstrument, CoversTheGuitarInThreeLayers) {
    std::string const text =
        kv::test::readText(kv::test::factoryContent / "instruments/steel-string-di/steel-string-di.kvinst");
    std::optional<kv::AssetSummary> const summary =
        kv::modules::instrument::summariseInstrument(kv::test::bytesOf(text));
    ASSERT_TRUE(summary);
    // Roots every three semitones from E2 to E6; the end zones reach to the edges of MIDI.
    EXPECT_EQ(summary->text, "Steel String DI: 51 samples, C-1–G9, 3 velocity layers");
    json const instrument = json::parse(text);
    // Sample paths in the instrument are relative to the instrument's own folder.
    for (json const& zone : instrument["zones"])
        EXPECT_TRUE(fs::is_regular_file(kv::test::factoryContent / "instruments/steel-string-di" /
                                        zone["sample"].get<std::string>()))
            << zone.dump();
}

// Two runs into separate folders must agree byte for byte. Anything that varies between runs, such
// as a time or an unseeded random number in a file, would fail here.
TEST(FactoryContent, TheGeneratorWritesTheSameBytesEveryTime) {
    kv::test::TempFolder folder;
    std::string error;
    ASSERT_TRUE(kv::content::writeGeneratedContent(folder / "one", error)) << error;
    ASSERT_TRUE(kv::content::writeGeneratedContent(folder / "two", error)) << error;
    std::size_t files = 0;
    for (fs::directory_entry const& entry : fs::recursive_directory_iterator(folder / "one")) {
        if (!entry.is_regular_file()) continue;
        // The path below the first folder finds the same file's twin in the second folder and in
        // the staged content.
        fs::path const relative = entry.path().lexically_relative(folder / "one");
        ++files;
        EXPECT_EQ(kv::test::readText(entry.path()), kv::test::readText(folder / "two" / relative))
            << relative;
        // And the build staged exactly these.
        EXPECT_EQ(kv::test::readText(entry.path()), kv::test::readText(kv::test::factoryContent / relative))
            << relative;
    }
    // Ten cabinet models, one instrument file and its 51 samples, 62 in all. The count also keeps
    // an empty folder from passing, as the loop would then compare nothing.
    EXPECT_EQ(files, 10u + 1u + 51u);
}

}  // namespace
