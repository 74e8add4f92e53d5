/*
 * Checks how a calibration record is read from JSON and written back. The first test parses small
 * texts and compares whole records, so a key that disturbs another field fails too. The second
 * fixes the written form of an empty record. The third sends records through toJson, dump, parse
 * and fromJson and expects exact equality, which ties the two directions together.
 */
#include "kv/audio/Calibration.h"

#include <gtest/gtest.h>

#include <limits>

#include "kv/base/Json.h"

using kv::json;
using kv::audio::Calibration;

namespace {

Calibration readCalibration(char const* text) { return Calibration::fromJson(json::parse(text)); }

}  // namespace

TEST(Calibration, ReadsEachKeyOnItsOwnAndClampsOrDropsWhatIsOutOfRange) {
    struct Case {
        char const* text;
        Calibration expected;
    };
    // Trim 30 is cut to 24 and gate -100 is raised to -90. Guard 5 comes down to 0, which is the
    // default, so this record doesn't set it.
    Calibration trimmed;
    trimmed.trimDb = 24.0f;
    trimmed.gateDb = -90.0f;
    Calibration guarded;
    guarded.guardDb = -30.0f;
    Calibration channelTwo;
    channelTwo.channel = 2;
    Calibration fromFile;
    fromFile.input = "USB Interface";
    fromFile.channel = 1;
    fromFile.bufferSize = 128;
    fromFile.peakDb = -6.5f;
    fromFile.noiseFloorDb = -71.25f;
    fromFile.humHz = 50;
    // A peak or noise floor past float's range ends at the largest finite float, while trim and
    // gate stop at their own limits of 24 and -90. Guard 1e300 again ends at 0.
    Calibration saturated;
    saturated.peakDb = std::numeric_limits<float>::max();
    saturated.noiseFloorDb = -std::numeric_limits<float>::max();
    saturated.trimDb = 24.0f;
    saturated.gateDb = -90.0f;
    Case const cases[] = {
        {R"({"channel": -1, "bufferSize": 0, "humHz": 55})", Calibration{}},
        {R"({"trimDb": 30, "gateDb": -100, "guardDb": 5})", trimmed},
        {R"({"guardDb": -45})", guarded},
        {R"({"channel": 2.0})", channelTwo},
        {R"({"channel": 2.5})", Calibration{}},
        {R"({"channel": "2"})", Calibration{}},
        {R"({"input": 7})", Calibration{}},
        {R"([1, 2])", Calibration{}},
        {R"({"input": "USB Interface", "channel": 1, "bufferSize": 128, "peakDb": -6.5,
             "noiseFloorDb": -71.25, "humHz": 50, "other": true})", fromFile},
        // Numbers past int and float: never converted, so nothing undefined happens.
        {R"({"channel": 1e20, "bufferSize": 3000000000, "humHz": -1e300})", Calibration{}},
        {R"({"peakDb": 1e300, "noiseFloorDb": -1e300, "trimDb": 1e20, "gateDb": -1e20, "guardDb": 1e300})", saturated},
        {R"({"channel": null, "peakDb": null, "guardDb": null})", Calibration{}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readCalibration(c.text), c.expected);
    }
}

TEST(Calibration, WritesNullsForAbsentFieldsAndTheGuardAsANumber) {
    json const written = Calibration{}.toJson();
    EXPECT_EQ(written, json::parse(R"({"input": null, "channel": null, "bufferSize": null, "peakDb": null,
        "trimDb": null, "noiseFloorDb": null, "gateDb": null, "humHz": null, "guardDb": 0.0})"));
    EXPECT_TRUE(written["guardDb"].is_number_float());
}

TEST(Calibration, WhatIsWrittenReadsBackTheSame) {
    Calibration full;
    full.input = "Scarlett 2i2 (USB)";
    full.channel = 1;
    full.bufferSize = 64;
    full.peakDb = -3.3f;
    full.trimDb = -23.9f;
    full.noiseFloorDb = -87.1f;
    full.gateDb = -20.0f;
    full.humHz = 60;
    full.guardDb = -29.9f;
    // Hum 0 is a value of its own and must not come back as absent, and a record with only some
    // fields set must keep the others empty.
    Calibration partial;
    partial.humHz = 0;
    partial.gateDb = -55.5f;
    for (Calibration const& record : {Calibration{}, full, partial}) {
        json const again = json::parse(record.toJson().dump());
        EXPECT_EQ(Calibration::fromJson(again), record) << again.dump();
    }
}
