/*
 * Checks how instrument documents turn into zone tables: note names, refusals, sample loading,
 * lookup by note and velocity, the summary line and the registered asset kind. `zone` and
 * `instrument` build valid JSON that a test then extends or spoils, and `decodeInstrument` gets
 * its bytes together with a context from `FilesBeside`. That object must outlive the decoding,
 * because the context's reader captures its address and counts reads in it. Decoding gives either
 * an asset or an error text, so tests assert the asset before they reach into it through
 * `instrumentOf`.
 */
#include <gtest/gtest.h>

#include "InstrumentFiles.h"
#include "kv/assets/AssetKinds.h"

namespace {

using kv::json;
namespace sampler = kv::modules::instrument;

// Keys in `extra` replace the defaults, so `zone({{"root", 40}})` keeps a.wav but has root 40.
// Optional settings stay absent unless a test gives them, which leaves the decoder's own defaults
// in play.
json zone(json extra = json::object()) {
    json z = {{"sample", "a.wav"}, {"root", 60}};
    z.update(extra);
    return z;
}

// Wraps the list unchecked, so refusal tests can put an empty or malformed list into an otherwise
// valid document.
json instrument(json zones) {
    return {{"format", "korvel-instrument"}, {"version", 1}, {"name", "Steel"}, {"zones", std::move(zones)}};
}

/// `instrument({zone()})` is a list of one zone on every compiler: clang would read a
/// `json` initialised from `{x}` as a copy of x.
json instrument(std::initializer_list<json> zones) {
    // The vector forces an array, and passing a `json` instead of braces selects the other
    // overload rather than calling this one again.
    return instrument(json(std::vector<json>(zones)));
}

// `decoded.asset` must not be null, and another asset type makes the reference cast throw
// std::bad_cast. Keep `decoded` alive for as long as the returned reference is used.
sampler::Instrument const& instrumentOf(kv::Decoded const& decoded) {
    return *dynamic_cast<sampler::InstrumentAsset const&>(*decoded.asset).instrument();
}

TEST(InstrumentNotes, NamesAndNumbers) {
    // Octaves start at -1, so a note is 12 * (octave + 1) plus its step: E2 is 12 * 3 + 4 = 40.
    // Cb-1 would come to -1 and G#9 to 128, both outside 0 to 127. A small note letter is
    // accepted, but a capital B is not a flat.
    struct Case {
        char const* name;
        int note;  // -1: no note
    } const cases[] = {{"C4", 60},   {"E2", 40},  {"C-1", 0},  {"G9", 127}, {"c#4", 61}, {"Bb3", 58},
                       {"Cb-1", -1}, {"G#9", -1}, {"C10", -1}, {"H2", -1},  {"CB4", -1}, {"C", -1},
                       {"", -1},     {"E 2", -1}, {"E2 ", -1}, {"-1", -1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::int32_t> const note = sampler::noteFromName(c.name);
        if (c.note < 0)
            EXPECT_FALSE(note);
        else
            EXPECT_EQ(note, c.note);
    }
    EXPECT_EQ(sampler::noteName(40), "E2");
    EXPECT_EQ(sampler::noteName(0), "C-1");
    EXPECT_EQ(sampler::noteName(61), "C#4");
    EXPECT_EQ(sampler::noteName(127), "G9");
}

TEST(InstrumentFile, RefusalsSayWhatIsWrong) {
    // Despite its name this list is empty; it feeds the "no zones" case.
    json const many = json::array();
    json tooMany = json::array();
    for (int k = 0; k < 4097; ++k) tooMany.push_back(zone());
    json noVersion = instrument({zone()});
    noVersion.erase("version");
    json fractionVersion = instrument({zone()});
    // dump() keeps the decimal point, so this parses back as a floating-point number: equal to 1,
    // but not an integer, and refused like a missing version.
    fractionVersion["version"] = 1.0;
    json newer = instrument({zone()});
    newer["version"] = 2;
    json badAuthor = instrument({zone()});
    badAuthor["author"] = 3;
    json noName = instrument({zone()});
    noName["name"] = "";
    json wrongFormat = instrument({zone()});
    wrongFormat["format"] = "korvel-drums";

    // Zones are counted from 1 in messages, and two good ones precede the bad one, so index 2 is
    // reported as zone 3.
    std::string const z3 = "Zone 3 of this instrument ";
    // Holds raw text because the first case cannot be parsed at all. The unknown key case also
    // pins the order of the checks: `{"Sample": "x"}` lacks a sample and a root too, yet the
    // unknown key is what gets reported.
    struct Case {
        char const* what;
        std::string bytes;
        std::string expected;
    } const cases[] = {
        {"not JSON", "{nope", "This is not an instrument: it is not a .kvinst file."},
        {"an array", "[]", "This is not an instrument: it is not a .kvinst file."},
        {"another format", wrongFormat.dump(), "This is not an instrument: it is not a .kvinst file."},
        {"no version", noVersion.dump(),
         "This instrument does not say which version of the format it is in."},
        {"version 1.0", fractionVersion.dump(),
         "This instrument does not say which version of the format it is in."},
        {"version 2", newer.dump(),
         "This instrument was saved in a newer format (version 2) than this version can read."},
        {"author not text", badAuthor.dump(), "This instrument's 'author' is not text."},
        {"empty name", noName.dump(), "This instrument has no 'name'."},
        {"no zones", instrument(many).dump(),
         "This instrument has no samples: its 'zones' list is missing or empty."},
        {"4097 zones", instrument(tooMany).dump(), "This instrument has more than 4096 zones."},
        {"zone not an object", instrument({zone(), zone(), 5}).dump(), z3 + "is not an object."},
        {"unknown key first", instrument({zone(), zone(), {{"Sample", "x"}}}).dump(),
         z3 + "has an unknown setting \"Sample\"."},
        {"no sample", instrument({zone(), zone(), {{"root", 60}}}).dump(),
         z3 + "needs a 'sample': the path of its audio file."},
        {"bad root", instrument({zone(), zone(), zone({{"root", 60.5}})}).dump(),
         z3 + "needs a 'root': a note from 0 to 127, or a name such as E2."},
        {"keys reversed", instrument({zone(), zone(), zone({{"keys", {64, 60}}})}).dump(),
         z3 + "has 'keys' that are not two notes, lowest first."},
        {"velocity 0", instrument({zone(), zone(), zone({{"velocities", {0, 127}}})}).dump(),
         z3 + "has 'velocities' that are not two numbers from 1 to 127, lowest first."},
        {"round robin 65", instrument({zone(), zone(), zone({{"roundRobin", 65}})}).dump(),
         z3 + "has a 'roundRobin' that is not a whole number from 1 to 64."},
        {"tune 150", instrument({zone(), zone(), zone({{"tune", 150}})}).dump(),
         z3 + "has a 'tune' that is not from -100 to 100 cents."},
        {"gain 30", instrument({zone(), zone(), zone({{"gain", 30}})}).dump(),
         z3 + "has a 'gain' that is not from -60 to 24 dB."},
        {"start -1", instrument({zone(), zone(), zone({{"start", -1}})}).dump(),
         z3 + "has a 'start' that is not a sample number."},
        {"loop empty", instrument({zone(), zone(), zone({{"loop", {10, 10}}})}).dump(),
         z3 + "has a 'loop' that is not two sample numbers, start before end."},
    };
    // Shared by all cases, so `reads` adds up over the loop and one read in any case would show in
    // the final check.
    kv::test::FilesBeside files;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const* p = reinterpret_cast<std::byte const*>(c.bytes.data());
        kv::Decoded const decoded = sampler::decodeInstrument({p, c.bytes.size()}, files.context());
        EXPECT_EQ(decoded.asset, nullptr);
        EXPECT_EQ(decoded.error, c.expected);
    }
    EXPECT_EQ(files.reads, 0) << "nothing is read before the whole file checks out";
}

TEST(InstrumentFile, SamplesAreReadOnceMixedToMonoAndConverted) {
    kv::test::FilesBeside files;
    // Three interleaved stereo frames, each averaging to (0.2 + 0.4) / 2 = 0.3 in mono.
    files.files["a.wav"] = kv::test::floatWav(48000, 2, {0.2f, 0.4f, 0.2f, 0.4f, 0.2f, 0.4f});
    // 88200 frames at 44.1 kHz last 2 s, which makes 96000 frames at the context's default of 48
    // kHz.
    files.files["slow.wav"] = kv::test::floatWav(44100, 1, std::vector<float>(88200, 0.1f));
    json const document = instrument({zone({{"keys", {40, 60}}}), zone({{"keys", {61, 70}}, {"tune", 50}}),
                                      zone({{"sample", "slow.wav"},
                                            {"root", "E2"},
                                            {"start", 44100},
                                            {"loop", {44100, 88199}},
                                            {"gain", -6}})});
    kv::Decoded const decoded = sampler::decodeInstrument(kv::test::bytesOf(document), files.context());
    ASSERT_NE(decoded.asset, nullptr) << decoded.error;
    // Two of the three zones name a.wav, so two reads and two stored samples are enough.
    EXPECT_EQ(files.reads, 2);
    sampler::Instrument const& read = instrumentOf(decoded);
    ASSERT_EQ(read.samples.size(), 2u);
    EXPECT_EQ(read.lengths[0], 3u);
    // The stored sample runs four frames past its length of 3; index 4 is one of those and holds
    // silence.
    EXPECT_EQ(read.samples[0].size(), 3u + 4u);
    EXPECT_FLOAT_EQ(read.samples[0][1], 0.3f);
    EXPECT_EQ(read.samples[0][4], 0.0f);
    EXPECT_NEAR(static_cast<double>(read.lengths[1]), 96000.0, 2.0);
    EXPECT_EQ(read.zones[2].start, 48000u) << "44100 frames at 44.1 kHz are 48000 at 48 kHz";
    EXPECT_EQ(read.zones[2].loopStart, 48000u);
    EXPECT_EQ(read.zones[2].root, 40);
    // Decibels are stored as a linear factor: 10^(-6/20) = 0.501187.
    EXPECT_NEAR(read.zones[2].gain, 0.501187f, 1e-5f);
    // Cents are stored as semitones: 50 / 100 = 0.5.
    EXPECT_FLOAT_EQ(read.zones[1].tune, 0.5f);
    EXPECT_GT(read.sizeInBytes(), 16384u * sizeof(sampler::ZoneSpan));
}

TEST(InstrumentFile, SampleProblemsNameTheZone) {
    kv::test::FilesBeside files;
    // A well-formed header with zero frames, whereas text.wav has no header at all.
    files.files["empty.wav"] = kv::test::floatWav(48000, 1, {});
    files.files["text.wav"] = {std::byte{'h'}, std::byte{'i'}};
    files.files["short.wav"] = kv::test::floatWav(48000, 1, std::vector<float>(100, 0.0f));
    struct Case {
        // One-zone lists use json::array because braces around a single `json` may copy it instead
        // of wrapping it. In the last case zone 1 is fine and the loop end 101 lies past the 100
        // frames of zone 2's sample, so the message must name zone 2.
        json zones;
        std::string expected;
    } const cases[] = {
        {json::array({zone({{"sample", "missing.wav"}})}),
         "Zone 1 of this instrument: \"missing.wav\" was not found beside it."},
        {json::array({zone({{"sample", "empty.wav"}})}),
         "Zone 1 of this instrument: \"empty.wav\" is not audio that can be read: the file holds no audio"},
        {{zone({{"sample", "short.wav"}}), zone({{"sample", "short.wav"}, {"loop", {0, 101}}})},
         "Zone 2 of this instrument: its 'start' or 'loop' is past the end of \"short.wav\"."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        kv::Decoded const decoded =
            sampler::decodeInstrument(kv::test::bytesOf(instrument(c.zones)), files.context());
        EXPECT_EQ(decoded.asset, nullptr);
        EXPECT_EQ(decoded.error, c.expected);
    }
    kv::Decoded const notAudio = sampler::decodeInstrument(
        kv::test::bytesOf(instrument({zone({{"sample", "text.wav"}})})), files.context());
    // Compares just the beginning, which leaves the wording of the reason after the colon open.
    EXPECT_TRUE(
        notAudio.error.starts_with("Zone 1 of this instrument: \"text.wav\" is not audio that can be read: "))
        << notAudio.error;
    // With no `related` function set, even a valid document cannot get its samples, and the error
    // names no zone.
    kv::DecodeContext noReader;
    EXPECT_EQ(sampler::decodeInstrument(kv::test::bytesOf(instrument({zone()})), noReader).error,
              "This instrument's samples cannot be read from here.");
}

TEST(InstrumentTable, RunsFollowRoundRobinAndShareIdenticalLists) {
    kv::test::FilesBeside files;
    files.files["a.wav"] = kv::test::floatWav(48000, 1, std::vector<float>(10, 0.0f));
    json const document = instrument({
        zone({{"keys", {60, 64}}, {"roundRobin", 2}}),           // 0
        zone({{"keys", {60, 64}}, {"roundRobin", 1}}),           // 1
        zone({{"keys", {62, 62}}, {"velocities", {100, 127}}}),  // 2
        zone({{"keys", {70, 70}}}),                              // 3 plain, no robin
        zone({{"keys", {70, 70}}}),                              // 4 plain, no robin
    });
    kv::Decoded const decoded = sampler::decodeInstrument(kv::test::bytesOf(document), files.context());
    ASSERT_NE(decoded.asset, nullptr) << decoded.error;
    sampler::Instrument const& read = instrumentOf(decoded);
    // A span is an offset and a count into `runs`, whose entries are zone indices in the order
    // they are to be tried against the robin.
    auto zonesAt = [&](int note, int velocity) {
        sampler::ZoneSpan const span = read.find(note, velocity);
        return std::vector<std::uint32_t>(read.runs.begin() + span.offset,
                                          read.runs.begin() + span.offset + span.count);
    };
    // Zone 1 has robin 1, so it comes before zone 0 with robin 2 although the file lists it later.
    EXPECT_EQ(zonesAt(60, 64), (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(zonesAt(62, 110), (std::vector<std::uint32_t>{1, 2, 0}));  // robin 1 ties in file order
    EXPECT_EQ(zonesAt(70, 1), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(read.find(60, 10).offset, read.find(64, 127).offset) << "one stored run, shared";
    // Velocity 0 gets the same run as velocity 1, although a zone's own range may not start at 0.
    EXPECT_EQ(read.find(60, 0).offset, read.find(60, 1).offset);
    EXPECT_EQ(read.find(60, 0).count, read.find(60, 1).count);
    EXPECT_EQ(read.find(59, 64).count, 0u);
    EXPECT_EQ(read.find(128, 64).count, 0u);
    EXPECT_EQ(read.find(60, -1).count, 0u);
}

TEST(InstrumentSummary, CountsSamplesRangeLayersAndRobins) {
    json zones = json::array();
    // `k % 3 * 40` means `(k % 3) * 40`, which gives the velocity ranges 1-40, 41-80 and 81-120,
    // while the robin alternates between 1 and 2.
    for (int k = 0; k < 12; ++k) {
        zones.push_back({{"sample", "s" + std::to_string(k) + ".wav"},
                         {"root", 40 + 3 * k},
                         {"keys", {40 + 3 * k, 42 + 3 * k}},
                         {"velocities", {k % 3 * 40 + 1, k % 3 * 40 + 40}},
                         {"roundRobin", 1 + k % 2}});
    }
    // Lifts the top key from 75 to 76, which is E5.
    zones[11]["keys"] = {73, 76};
    // Reuses s0.wav, so the count stays at 12 samples. It gives no velocities, so its default
    // range becomes the fourth layer.
    zones.push_back({{"sample", "s0.wav"}, {"root", 40}});
    json document = instrument(zones);
    // No reader is passed and the named WAV files do not exist: the summary comes from the
    // document alone.
    std::optional<kv::AssetSummary> const summary = sampler::summariseInstrument(kv::test::bytesOf(document));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text, "Steel: 12 samples, E2\u2013E5, 4 velocity layers, 2 round robins");
    EXPECT_EQ(summary->cost, -1.0);
    // A single layer and a single robin are left out of the text. Without `keys` the zone covers
    // just its root, hence C4 at both ends.
    EXPECT_EQ(sampler::summariseInstrument(kv::test::bytesOf(instrument({zone()})))->text,
              "Steel: 1 sample, C4\u2013C4");
    EXPECT_FALSE(sampler::summariseInstrument(kv::test::bytesOf(json::array())));
}

TEST(InstrumentKind, IsRegisteredAfterTheFileKinds) {
    kv::AssetKinds const kinds = kv::AssetKinds::withBuiltIns();
    kv::AssetKind const* kind = kinds.find("instrument");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->name, "instrument");
    EXPECT_EQ(kind->extensions, std::vector<std::string>{".kvinst"});
    EXPECT_TRUE(kind->audio);
    EXPECT_TRUE(kind->readsRelated);
    EXPECT_TRUE(kind->summarise);
}

}  // namespace
