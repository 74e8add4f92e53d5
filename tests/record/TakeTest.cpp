/*
 * Pins down the JSON form of a take record: what takeFromJson fills in, refuses and converts, and
 * what toJson writes. Missing keys get defaults, while a key with a wrong type or an out-of-range
 * value makes the whole read fail with an empty optional. The last test joins both directions
 * through text, which shows that the id is not part of the record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kv/base/Json.h"
#include "kv/record/Take.h"

namespace {

using kv::json;
using kv::record::Take;
using kv::record::TakeKind;
using kv::record::takeFromJson;

TEST(TakeJson, AnEmptyObjectReadsAsTheDefaultsAndWritesAllTenKeys) {
    std::optional<Take> const take = takeFromJson(json::object());
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(*take, Take{});
    EXPECT_EQ(take->inputs, 1u);
    EXPECT_EQ(take->sampleRate, 48000.0);
    EXPECT_TRUE(take->rig.is_null());
    // The exact text matters: 0.0 and 48000.0 show the fields kept as floating point, and 0 and 1
    // the integer ones. An absent rig is written as null, not left out.
    EXPECT_EQ(kv::record::toJson(*take).dump(2),
              "{\n"
              "  \"created\": 0.0,\n"
              "  \"dropped\": 0,\n"
              "  \"frames\": 0,\n"
              "  \"from\": \"\",\n"
              "  \"inputs\": 1,\n"
              "  \"kind\": \"recorded\",\n"
              "  \"latency\": 0,\n"
              "  \"name\": \"\",\n"
              "  \"rig\": null,\n"
              "  \"sampleRate\": 48000.0\n"
              "}");
}

TEST(TakeJson, RefusesWrongTypesKindsRatesAndCountsOutOfRange) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const infinity = std::numeric_limits<double>::infinity();
    // Each case has one fault, so a failure names the check that is missing. 18446744073709551616
    // is one more than the largest 64-bit count. -0.5 is refused although cutting its fraction
    // would give 0, so the sign is judged before the cut. The parse failure is a discarded value,
    // which json::parse returns instead of throwing when its last argument is false.
    struct Case {
        char const* what;
        json value;
    } const cases[] = {
        {"capital kind", json::parse(R"({"kind": "Recorded"})")},
        {"unknown kind", json::parse(R"({"kind": "overdub"})")},
        {"kind as a number", json::parse(R"({"kind": 0})")},
        {"rate 0", json::parse(R"({"sampleRate": 0})")},
        {"negative rate", json::parse(R"({"sampleRate": -44100.0})")},
        {"rate as text", json::parse(R"({"sampleRate": "48000"})")},
        {"frames as text", json::parse(R"({"frames": "1"})")},
        {"frames null", json::parse(R"({"frames": null})")},
        {"frames -1", json::parse(R"({"frames": -1})")},
        {"frames -0.5", json::parse(R"({"frames": -0.5})")},
        {"frames 1e300", json::parse(R"({"frames": 1e300})")},
        {"frames 2^64", json::parse(R"({"frames": 18446744073709551616})")},
        {"inputs negative", json::parse(R"({"inputs": -2})")},
        {"latency true", json::parse(R"({"latency": true})")},
        {"dropped an array", json::parse(R"({"dropped": [1]})")},
        {"created as text", json::parse(R"({"created": "0"})")},
        {"name a number", json::parse(R"({"name": 3})")},
        {"from an object", json::parse(R"({"from": {}})")},
        {"an array", json::array()},
        {"a string", json("take")},
        {"a parse failure", json::parse("{\"name\":", nullptr, false)},
        // Not finite: only values built in code or decoded from binary forms hold these.
        {"frames NaN", json{{"frames", nan}}},
        {"frames as a negative integer value", json{{"frames", std::int64_t{-3}}}},
        {"created NaN", json{{"created", nan}}},
        {"created infinite", json{{"created", -infinity}}},
        {"rate infinite", json{{"sampleRate", infinity}}},
        {"rate NaN", json{{"sampleRate", nan}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(takeFromJson(c.value).has_value());
    }
}

TEST(TakeJson, AcceptsEveryNumberFormThatFitsAndCutsFractions) {
    // 2.9 is cut to 2, not rounded to 3. 18446744073709551615 is the largest 64-bit count and must
    // stay an integer on the way, because a double would round it up to 2^64. -0.0 is not below
    // zero, so it passes as 0 frames. created has no such range: negative and huge values are kept
    // as long as they are finite.
    struct Case {
        char const* text;
        std::uint64_t frames;
        double created;
    } const cases[] = {
        {R"({"frames": 2.9})", 2, 0.0},
        {R"({"frames": 18446744073709551615})", std::numeric_limits<std::uint64_t>::max(), 0.0},
        {R"({"frames": -0.0, "created": -5.25})", 0, -5.25},
        {R"({"created": 1e300})", 0, 1e300},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Take> const take = takeFromJson(json::parse(c.text));
        ASSERT_TRUE(take.has_value());
        EXPECT_EQ(take->frames, c.frames);
        EXPECT_EQ(take->created, c.created);
    }
}

TEST(TakeJson, AWholeRateIsWrittenBackAsAFloatingPointNumber) {
    // The rate is an integer in this text, but the field is a double, so it goes out again as
    // 44100.0.
    std::optional<Take> const take = takeFromJson(json::parse(R"({"sampleRate": 44100, "kind": "imported"})"));
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(take->sampleRate, 44100.0);
    EXPECT_EQ(take->kind, TakeKind::imported);
    EXPECT_NE(kv::record::toJson(*take).dump().find(R"("sampleRate":44100.0)"), std::string::npos);
}

TEST(TakeJson, KindsHaveTheirNamesAndAnUnknownValueIsWrittenAsRecorded) {
    EXPECT_EQ(kv::record::nameOf(TakeKind::recorded), "recorded");
    EXPECT_EQ(kv::record::nameOf(TakeKind::captured), "captured");
    EXPECT_EQ(kv::record::nameOf(TakeKind::reamped), "reamped");
    EXPECT_EQ(kv::record::nameOf(TakeKind::imported), "imported");
    Take odd;
    // No kind has the value 7. Writing a known name keeps the record readable, since takeFromJson
    // refuses unknown kinds.
    odd.kind = static_cast<TakeKind>(7);
    EXPECT_EQ(kv::record::toJson(odd)["kind"], "recorded");
}

TEST(TakeJson, WrittenThenReadGivesAnEqualTake) {
    Take take;
    take.id = "take-20240229-235959";
    take.name = "Riff \xC3\xA9t\xC3\xA9";
    take.kind = TakeKind::reamped;
    take.created = 1709251199.123456;
    take.sampleRate = 44100.0;
    // Above 32 bits: a count narrowed on the way would come back as 3.
    take.frames = (std::uint64_t{1} << 40) + 3;
    take.inputs = 2;
    take.latency = 137;
    take.dropped = 9;
    take.from = "take-20240229-235958";
    take.rig = json::parse(R"({"nodes": [{"id": "amp", "gain": 0.1}], "connections": []})");

    json const written = kv::record::toJson(take);
    EXPECT_EQ(written.size(), 10u);
    EXPECT_FALSE(written.contains("id"));
    // Goes through the dumped text, so the digits written for created and for the gain in the rig
    // must read back to the same doubles.
    std::optional<Take> const back = takeFromJson(json::parse(written.dump(2)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, "");
    // The id is the one field expected to be lost, so it is cleared before the whole takes are
    // compared.
    Take expected = take;
    expected.id.clear();
    EXPECT_EQ(*back, expected);
}

}  // namespace
