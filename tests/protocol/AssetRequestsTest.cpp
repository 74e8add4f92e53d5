/*
 * Drives the asset requests through a connected bridge endpoint: listing files by kind, importing
 * base64 data into the temporary user library, and the errors for malformed parameters. Each test
 * owns a fresh stage, so a listing holds only what that test imported. Importing a preset goes
 * further than writing a file, because the library rescan it causes must finish before the event
 * and the new list entry can be seen.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeStage.h"
#include "kv/assets/Wav.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Base64.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;

/// A short WAV file's bytes, as base64 text.
std::string wavBase64(std::filesystem::path const& scratch) {
    // One channel of 64 samples, silent but for a full-scale first sample, is enough to be
    // accepted as an impulse response.
    kv::AudioBuffer audio(1, 64);
    audio.channel(0)[0] = 1.0f;
    std::string error;
    EXPECT_TRUE(kv::writeWav(scratch, std::as_const(audio).block(), 48000.0, kv::WavEncoding::Pcm16, error)) << error;
    std::string const bytes = kv::test::readText(scratch);
    return kv::encodeBase64(kv::test::bytesOf(bytes));
}

TEST(AssetRequests, ListingFailuresAndKindOrder) {
    BridgeStage stage;
    // An empty list of kinds is a valid request that matches nothing; a missing list or one of
    // another type is an error.
    EXPECT_EQ(stage.value("assets.list", json{{"kinds", json::array()}}), json({{"files", json::array()}}));
    EXPECT_EQ(stage.error("assets.list", json{{"kinds", "ir"}}), "'assets.list' needs a list of 'kinds'");
    EXPECT_EQ(stage.error("assets.list", json::object()), "'assets.list' needs a list of 'kinds'");
    EXPECT_EQ(stage.error("assets.list", 3), "'assets.list' needs a list of 'kinds'");
    EXPECT_EQ(stage.error("assets.list", json{{"kinds", {"ir", 3}}}), "each kind is a string");

    // The scratch WAV lies in the stage's folder beside the user library, not inside it, so the
    // import alone adds a file to the listing.
    json const imported = stage.value(
        "assets.import", json{{"kind", "ir"}, {"name", "Room.wav"}, {"data", wavBase64(stage.folder / "r.wav")}});
    std::string const path = imported["path"];
    EXPECT_EQ(imported["kind"], "ir");
    EXPECT_EQ(imported["notes"], json::array());
    // The one file qualifies both as "samples" and as "ir" but is listed once, under whichever
    // comes first in the request. The unknown kind "nope" is passed over without an error.
    json const asSamples = stage.value("assets.list", json{{"kinds", {"nope", "samples", "ir"}}})["files"];
    ASSERT_EQ(asSamples.size(), 1u) << asSamples.dump();
    EXPECT_EQ(asSamples[0]["path"], path);
    EXPECT_EQ(asSamples[0]["kind"], "samples");
    EXPECT_EQ(asSamples[0]["source"], "user");
    json const asIr = stage.value("assets.list", json{{"kinds", {"ir", "samples"}}})["files"];
    ASSERT_EQ(asIr.size(), 1u);
    EXPECT_EQ(asIr[0]["kind"], "ir");
    // The load is optional. When present it is already rounded to three decimals, so rounding it
    // again must change nothing, and a note comes with it.
    if (asIr[0].contains("load")) {
        double const load = asIr[0]["load"];
        EXPECT_EQ(load, std::round(load * 1000.0) / 1000.0);
        EXPECT_TRUE(asIr[0].contains("note"));
    }
    // The same bytes under the same name land on the same path.
    EXPECT_EQ(stage.value("assets.import",
                          json{{"kind", "ir"}, {"name", "Room.wav"}, {"data", wavBase64(stage.folder / "r.wav")}})["path"],
              path);
}

struct ImportCase {
    json params;
    std::string error;
};

TEST(AssetRequests, ImportFailuresTable) {
    BridgeStage stage;
    std::string const needs = "'assets.import' needs 'kind', 'name' and 'data'";
    // Each row breaks one thing. "AAA*" has a character outside the alphabet, "AAA" is not a
    // multiple of four long, and "AAAA" is valid, so the last row fails for its kind alone.
    std::vector<ImportCase> const cases = {
        {json::array(), needs},
        {json{{"kind", "ir"}, {"name", "a.wav"}}, needs},
        {json{{"kind", "ir"}, {"name", "a.wav"}, {"data", 3}}, needs},
        {json{{"kind", "ir"}, {"name", "a.wav"}, {"data", ""}}, "the file is empty"},
        {json{{"kind", "ir"}, {"name", "a.wav"}, {"data", "AAA*"}}, "'data' is not base64"},
        {json{{"kind", "ir"}, {"name", "a.wav"}, {"data", "AAA"}}, "'data' is not base64"},
        {json{{"kind", "presets"}, {"name", "a.kvpreset"}, {"data", "AAAA"}}, "can't import files of kind 'presets'"},
    };
    for (ImportCase const& c : cases) EXPECT_EQ(stage.error("assets.import", c.params), c.error) << c.params.dump();
}

TEST(AssetRequests, PresetImportRescansTheLibrary) {
    BridgeStage stage;
    std::string const preset = kv::test::bridge::rigPreset("Imported").dump();
    json const imported = stage.value(
        "assets.import",
        json{{"kind", "preset"}, {"name", "Imported.kvpreset"}, {"data", kv::encodeBase64(kv::test::bytesOf(preset))}});
    EXPECT_EQ(imported["kind"], "preset");
    // The rescan runs on the worker pool and the endpoint emits its event from update(), so the
    // order matters. settle() would not do here, as it also forgets the events.
    stage.engine->workerPool().waitIdle();
    stage.endpoint->update();
    bool announced = false;
    // Other events may arrive as well, so the name is looked for anywhere in the record.
    for (auto const& event : stage.events) announced = announced || event.name == "presets.changed";
    EXPECT_TRUE(announced);
    EXPECT_NE(stage.value("preset.list", json::object()).dump().find("Imported"), std::string::npos);
}

}  // namespace
