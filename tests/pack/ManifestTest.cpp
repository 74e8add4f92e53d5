/*
 * Checks how `pack.json` and module documents are turned into typed values, and the exact text
 * given for each rule they break. The tests work on JSON values in memory, so no archive or folder
 * is involved. Helpers start from a valid document and change one member, which leaves a single
 * rule to fail; a second change is stacked on top where the order of two rules is the point. Each
 * reader returns an empty optional and fills the caller's string on failure, so the refusal tests
 * compare that string and the acceptance tests look for a value.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kv/base/Json.h"
#include "kv/pack/Manifest.h"

using kv::json;

namespace {

json parsed(std::string const& text) {
    return json::parse(text);
}

/// A valid pack.json with one member replaced (or removed when `value` is empty), the
/// value given as JSON text so numbers keep the type a file would give them.
json packJsonWith(std::string const& key, std::string const& value) {
    // `format` and `native` are not in this document, so naming one of them adds it. The other
    // keys are replaced.
    json document = parsed(R"({"id": "tones", "name": "Tones", "version": "1.2.0", "author": "A. Player",
                               "license": "CC-BY-4.0", "description": "Amps"})");
    // The empty string is taken to mean removal. To give a member an empty text, pass a JSON
    // literal of two quotes.
    if (value.empty())
        document.erase(key);
    else
        document[key] = parsed(value);
    return document;
}

// Works like `packJsonWith`, on a module with just an id, a name and a base. Tests that change an
// optional key therefore start from a document without it. The id begins with `tones.`, so the
// pack id handed to the reader has to be `tones`.
json moduleJsonWith(std::string const& key, std::string const& value) {
    json document = parsed(R"({"id": "tones.amp", "name": "Amp", "base": "core.amp.tube"})");
    if (value.empty())
        document.erase(key);
    else
        document[key] = parsed(value);
    return document;
}

// Takes the document by value and returns the changed copy, so calls can be nested around
// `packJsonWith` or `moduleJsonWith` to put two faults into one document.
json plus(json document, char const* key, json const& value) {
    document[key] = value;
    return document;
}

// Adds the quotes and escapes that make a text a JSON literal, as the `value` argument of the
// helpers expects: tones becomes "tones" with its quotes.
std::string asJsonText(std::string const& text) {
    return json(text).dump();
}

// One document and the complete message it must produce. The document is also printed as the
// trace, so no separate label is needed.
struct Refusal {
    json document;
    std::string message;
};

}  // namespace

// The texts are compared whole, so a change of wording in the reader has to be made here as well.
// Where a document breaks two rules, the expected message shows which one is looked at first.
TEST(ReadInfo, RefusesInTheOrderOfItsChecksWithTheExactTexts) {
    std::string const badId = "pack.json has an 'id' that is not lowercase words separated by dots";
    std::string const badVersion =
        "pack.json has a 'version' that is not numbers separated by dots, like 1.2.0";
    std::string const badFormat = "pack.json has a 'format' that is not a positive whole number";
    std::string const badNative =
        "pack.json has a 'native' that is not an object of platforms and library paths";
    std::string const core =
        "pack.json has an 'id' starting with 'core', which belongs to the built-in modules";
    std::string const notInside = "' that is not a path inside the pack";
    std::string const notPlatform =
        "', which is not a platform like macos-arm64, windows-x86_64 or linux-x86_64";
    // Builds an object with the keys `linux-p0` to `linux-p16`. The message expected is the one
    // for `native` as a whole and not one naming a platform, so it is the number of entries that
    // is refused.
    std::string seventeen = "{";
    for (int i = 0; i < 17; ++i)
        seventeen += (i ? ", " : "") + asJsonText("linux-p" + std::to_string(i)) + ": \"x.so\"";
    seventeen += "}";
    // The length limit counts UTF-8 bytes: 41 letters are well under 80, but their 82 bytes are
    // over it.
    std::string longName;  // 41 two-byte characters: 82 bytes
    for (int i = 0; i < 41; ++i) longName += "\u00e9";

    Refusal const cases[] = {
        {json::array(), "pack.json must hold an object"},
        {parsed("\"tones\""), "pack.json must hold an object"},
        {plus(packJsonWith("zeta", "1"), "alpha", 1), "pack.json has an unknown key 'alpha'"},
        // An unknown key is found before a missing id.
        {plus(packJsonWith("id", ""), "extra", 1), "pack.json has an unknown key 'extra'"},
        {packJsonWith("format", "1.0"), badFormat},
        {packJsonWith("format", "0"), badFormat},
        {packJsonWith("format", "-1"), badFormat},
        {packJsonWith("format", "\"1\""), badFormat},
        {packJsonWith("format", "2"), "pack.json is in format 2, from a newer version of the app"},
        {plus(packJsonWith("format", "2"), "id", 5),
         "pack.json is in format 2, from a newer version of the app"},
        {packJsonWith("id", ""), "pack.json needs 'id'"},
        {packJsonWith("id", "5"), "pack.json 'id' must be text"},
        {packJsonWith("id", asJsonText(std::string(97, 'a'))), "pack.json 'id' is longer than 96 characters"},
        {packJsonWith("id", "\"\""), "pack.json 'id' is empty"},
        {packJsonWith("name", asJsonText(longName)), "pack.json 'name' is longer than 80 characters"},
        {packJsonWith("version", asJsonText(std::string(33, '1'))),
         "pack.json 'version' is longer than 32 characters"},
        {packJsonWith("author", "\"\""), "pack.json 'author' is empty"},
        {packJsonWith("license", ""), "pack.json needs 'license'"},
        {packJsonWith("description", asJsonText(std::string(2001, 'd'))),
         "pack.json 'description' is longer than 2000 characters"},
        {packJsonWith("description", "null"), "pack.json 'description' must be text"},
        {packJsonWith("id", "\"Tones\""), badId},
        {packJsonWith("id", "\"tones..x\""), badId},
        {packJsonWith("id", "\".tones\""), badId},
        {packJsonWith("id", "\"tones.\""), badId},
        {packJsonWith("id", "\"core\""), core},
        {packJsonWith("id", "\"core.extra\""), core},
        {packJsonWith("version", "\"1.2.3.4\""), badVersion},
        {packJsonWith("version", "\"1..2\""), badVersion},
        {packJsonWith("version", "\"1.x\""), badVersion},
        {packJsonWith("native", "{}"), badNative},
        {packJsonWith("native", "[\"lib/x.so\"]"), badNative},
        {packJsonWith("native", seventeen), badNative},
        {packJsonWith("native", R"({"macos-": "lib/x.dylib"})"),
         "pack.json names a native library for 'macos-" + notPlatform},
        {packJsonWith("native", R"({"freebsd-x86_64": "lib/x.so"})"),
         "pack.json names a native library for 'freebsd-x86_64" + notPlatform},
        {packJsonWith("native", R"({"macos-X86": "lib/x.dylib"})"),
         "pack.json names a native library for 'macos-X86" + notPlatform},
        {packJsonWith("native", R"({"macos": "../x.dylib"})"),
         "pack.json names a native library for 'macos" + notInside},
        {packJsonWith("native", R"({"macos": "/usr/lib/x.dylib"})"),
         "pack.json names a native library for 'macos" + notInside},
        {packJsonWith("native", R"({"macos": "@tones/x.dylib"})"),
         "pack.json names a native library for 'macos" + notInside},
        {packJsonWith("native", R"({"linux": 5})"),
         "pack.json names a native library for 'linux" + notInside},
    };
    for (Refusal const& c : cases) {
        SCOPED_TRACE(c.document.dump());
        // Fresh for each document, so a text left over from the case before cannot satisfy the
        // comparison.
        std::string error;
        EXPECT_FALSE(kv::pack::readInfo(c.document, error).has_value());
        EXPECT_EQ(error, c.message);
    }
}

// The counterpart of the refusals: values that sit right on a limit or look close to a forbidden
// one, and must pass.
TEST(ReadInfo, AcceptsTheEdgesOfEachRule) {
    // With the 82-byte name refused above, this puts the limit between 80 and 82 bytes.
    std::string name80;  // 40 two-byte characters: exactly 80 bytes
    for (int i = 0; i < 40; ++i) name80 += "\u00e9";
    // `format` and `description` may be missing, and `description` may also be empty, which
    // `author` may not. `corelike.pack` passes because `core` is matched as a word and not as a
    // prefix. A platform may be given with or without its processor, and the two forms can stand
    // side by side.
    json const cases[] = {
        packJsonWith("format", ""),
        packJsonWith("format", "1"),
        packJsonWith("description", "\"\""),
        packJsonWith("description", ""),
        packJsonWith("name", asJsonText(name80)),
        packJsonWith("id", "\"corelike.pack\""),
        packJsonWith("id", "\"a-b_c.d9\""),
        packJsonWith("version", "\"1\""),
        packJsonWith("version", "\"1.2\""),
        packJsonWith("native", R"({"macos": "lib/x.dylib", "macos-x86_64": "lib/x.dylib"})"),
    };
    for (json const& c : cases) {
        SCOPED_TRACE(c.dump());
        // A marker that must survive: the reader writes to the string only when it refuses, so
        // callers may pass one that already holds something.
        std::string error = "untouched";
        EXPECT_TRUE(kv::pack::readInfo(c, error).has_value());
        EXPECT_EQ(error, "untouched");
    }
}

TEST(ReadInfo, ReadsEveryField) {
    std::string error;
    // The two library paths differ, so the test would notice if one platform were given the
    // other's file.
    auto const info = kv::pack::readInfo(
        packJsonWith("native", R"({"linux-x86_64": "lib/a.so", "linux": "lib/b.so"})"), error);
    ASSERT_TRUE(info.has_value()) << error;
    // Each text has its own value, even `tones` and `Tones`, so two fields swapped in the reader
    // cannot go unseen. The comparison covers the whole struct, and a member not named here is
    // expected to have its default.
    kv::pack::Info const expected{.id = "tones",
                                  .name = "Tones",
                                  .version = "1.2.0",
                                  .author = "A. Player",
                                  .license = "CC-BY-4.0",
                                  .description = "Amps",
                                  .native = {{"linux", "lib/b.so"}, {"linux-x86_64", "lib/a.so"}}};
    EXPECT_EQ(*info, expected);
}

// These messages have no subject, as in `needs 'id'`, while those for the pack header begin with
// `pack.json`. A caller has to put the module's name in front.
TEST(ReadModule, RefusesInTheOrderOfItsChecksWithTheExactTexts) {
    // The pack id in the brackets is the one passed to the reader, here `tones`, followed by an
    // ellipsis character.
    std::string const badId =
        "has an 'id' that is not lowercase words separated by dots starting with the pack's id "
        "(tones.\u2026)";
    std::string const badVersion = "has a 'version' that is not a whole number from 1";
    std::string const badTags = "has 'tags' that are not a list of up to 16 words";
    std::string const badTag = "has a tag that is not a word of up to 32 characters";
    std::string const badParam =
        "sets parameter 'gain' to something other than a number or {\"value\", \"fixed\"}";
    std::string const badFace = "has a 'face' that is not \"base\" or a .json file inside the pack";
    std::string const notInside = "names a file for slot 'ir' that is not a path inside the pack";
    // Each tag is the valid word `t`, so the list can fail only as a whole, one entry past the
    // limit of 16.
    std::string seventeenTags = "[";
    for (int i = 0; i < 17; ++i) seventeenTags += i ? ", \"t\"" : "\"t\"";
    seventeenTags += "]";

    // `file` counts as an unknown key although the spec has a field of that name, so a document
    // cannot set it. The face of 252 letters plus `.json` is 257 characters, one over the limit.
    // Text rules run for all text keys before the id's own rule, which is why a numeric face is
    // reported ahead of a bad id. `tonesx.amp` fails because a dot must follow the pack id. For
    // parameters, the object form needs a numeric `value`, allows a boolean `fixed`, and takes no
    // other key.
    Refusal const cases[] = {
        {json::array(), "must hold an object"},
        {plus(moduleJsonWith("zeta", "1"), "alpha", 1), "has an unknown key 'alpha'"},
        {moduleJsonWith("file", "\"modules/x.json\""), "has an unknown key 'file'"},
        {moduleJsonWith("id", ""), "needs 'id'"},
        {moduleJsonWith("name", asJsonText(std::string(81, 'n'))), "'name' is longer than 80 characters"},
        {moduleJsonWith("base", "\"\""), "'base' is empty"},
        {moduleJsonWith("base", "[]"), "'base' must be text"},
        {moduleJsonWith("category", asJsonText(std::string(33, 'c'))),
         "'category' is longer than 32 characters"},
        {moduleJsonWith("description", "1"), "'description' must be text"},
        {moduleJsonWith("face", asJsonText(std::string(252, 'f') + ".json")),
         "'face' is longer than 256 characters"},
        // The text rule runs before the id's own rule.
        {plus(moduleJsonWith("id", "\"tones\""), "face", 1), "'face' must be text"},
        {moduleJsonWith("id", "\"tones\""), badId},
        {moduleJsonWith("id", "\"tonesx.amp\""), badId},
        {moduleJsonWith("id", "\"tones.Amp\""), badId},
        {moduleJsonWith("id", "\"other.amp\""), badId},
        {moduleJsonWith("category", "\"Amp\""), "has a 'category' that is not a lowercase word"},
        {moduleJsonWith("version", "0"), badVersion},
        {moduleJsonWith("version", "-1"), badVersion},
        {moduleJsonWith("version", "1.5"), badVersion},
        {moduleJsonWith("version", "1000001"), badVersion},
        {moduleJsonWith("version", "\"1\""), badVersion},
        {moduleJsonWith("tags", "\"amp\""), badTags},
        {moduleJsonWith("tags", seventeenTags), badTags},
        {moduleJsonWith("tags", "[\"\"]"), badTag},
        {moduleJsonWith("tags", "[" + asJsonText(std::string(33, 't')) + "]"), badTag},
        {moduleJsonWith("tags", "[1]"), badTag},
        {moduleJsonWith("assets", "[]"), "has 'assets' that are not an object of slot ids and paths"},
        {moduleJsonWith("assets", R"({"ir": "../x.wav"})"), notInside},
        {moduleJsonWith("assets", R"({"ir": "@tones/x.wav"})"), notInside},
        {moduleJsonWith("assets", R"({"ir": 5})"), notInside},
        {moduleJsonWith("params", "[]"), "has 'params' that are not an object of parameter ids and values"},
        {moduleJsonWith("params", R"({"gain": "3"})"), badParam},
        {moduleJsonWith("params", R"({"gain": {"value": 3, "fixed": 1}})"), badParam},
        {moduleJsonWith("params", R"({"gain": {"fixed": true}})"), badParam},
        {moduleJsonWith("params", R"({"gain": {"value": 3, "other": true}})"), badParam},
        {moduleJsonWith("params", R"({"gain": {"value": 3, "fixed": true, "x": 1}})"), badParam},
        {moduleJsonWith("params", R"({"gain": {"value": "3"}})"), badParam},
        {moduleJsonWith("face", "\"faces/amp.JSON\""), badFace},
        {moduleJsonWith("face", "\"faces/../amp.json\""), badFace},
        {moduleJsonWith("face", "\"@tones/faces/amp.json\""), badFace},
        {moduleJsonWith("face", "\"faces/amp\""), badFace},
    };
    for (Refusal const& c : cases) {
        SCOPED_TRACE(c.document.dump());
        std::string message;
        // The pack id is an argument because a module document does not say which pack it belongs
        // to; the reader can only compare its id with the one given.
        EXPECT_FALSE(kv::pack::readModule(c.document, "tones", message).has_value());
        EXPECT_EQ(message, c.message);
    }
}

TEST(ReadModule, AcceptsTheEdgesOfEachRule) {
    // Reaches both limits at once: 16 tags of 32 characters each, from a run of `a` to a run of
    // `p`.
    std::string sixteenTags = "[";
    for (int i = 0; i < 16; ++i) sixteenTags += (i ? ", " : "") + asJsonText(std::string(32, char('a' + i)));
    sixteenTags += "]";
    // An id may have more than one word after the pack's. An empty category or face is accepted as
    // well as a missing one, unlike an empty name. The ending of an asset is not checked for case,
    // so `mic.WAV` passes, while a face must end in lowercase `.json`.
    json const cases[] = {
        moduleJsonWith("id", "\"tones.amp.deluxe\""),
        moduleJsonWith("version", "1000000"),
        moduleJsonWith("version", "1"),
        moduleJsonWith("tags", sixteenTags),
        moduleJsonWith("tags", "[]"),
        moduleJsonWith("category", "\"\""),
        moduleJsonWith("category", "\"amp.tube\""),
        moduleJsonWith("face", "\"base\""),
        moduleJsonWith("face", "\"\""),
        moduleJsonWith("face", "\"faces/amp.json\""),
        moduleJsonWith("assets", R"({"ir": "irs/room.wav", "mic": "mic.WAV"})"),
    };
    for (json const& c : cases) {
        SCOPED_TRACE(c.dump());
        std::string message;
        EXPECT_TRUE(kv::pack::readModule(c, "tones", message).has_value()) << message;
    }
    // Another pack's reader refuses the same id.
    std::string message;
    // `tones.amp` does begin with the letters of `tone`, but the next character is an `s` and not
    // a dot. Without the dot in the comparison, one pack could claim ids that belong to another.
    EXPECT_FALSE(kv::pack::readModule(moduleJsonWith("id", "\"tones.amp\""), "tone", message).has_value());
}

// Covers the two ways to write a setting, a bare number or an object, and how both end up in one
// list of floats.
TEST(ReadModule, ReadsSettingsInIdOrderAndOnlyTrueFixes) {
    std::string message;
    // The keys are given out of order on purpose. `b` has no `fixed` and `c` has it as false, and
    // both must come out as not fixed.
    auto const spec = kv::pack::readModule(
        moduleJsonWith("params", R"({"d": {"value": 3, "fixed": true}, "c": {"value": 3, "fixed": false},
                                     "b": {"value": 3}, "a": 3, "e": 0.3, "f": 1e300})"),
        "tones", message);
    ASSERT_TRUE(spec.has_value()) << message;
    // 1e300 is far beyond what a float can hold, about 3.4e38, so it is held at the largest finite
    // float and does not become infinity. 0.3 is rounded to the nearest float.
    std::vector<kv::pack::ParamSetting> const expected{
        {"a", 3.0f, false}, {"b", 3.0f, false}, {"c", 3.0f, false},
        {"d", 3.0f, true},  {"e", 0.3f, false}, {"f", std::numeric_limits<float>::max(), false}};
    EXPECT_EQ(spec->params, expected);
    // The document has no version, and a missing one counts as 1, the lowest value allowed.
    EXPECT_EQ(spec->version, 1u);
    // The reader works on a document and does not know where it came from, so it leaves `file`
    // empty even on success.
    EXPECT_TRUE(spec->file.empty());
}

TEST(ReadModule, ReadsEveryField) {
    std::string message;
    // Unlike the short document of the helpers, this one sets each optional key, and its version
    // is 7 so that it cannot be mistaken for the default.
    json const document = parsed(R"({"id": "tones.amp", "version": 7, "name": "Amp", "base": "core.amp.tube",
        "category": "amp", "description": "Loud", "tags": ["b", "a"], "face": "faces/amp.json",
        "assets": {"mic": "m.wav", "ir": "i.wav"}, "params": {"gain": 0.5}})");
    auto const spec = kv::pack::readModule(document, "tones", message);
    ASSERT_TRUE(spec.has_value()) << message;
    // Tags keep the order of the document, `b` before `a`, while assets are listed here by slot
    // id, `ir` before `mic`, although the document has them the other way round.
    kv::pack::ModuleSpec const expected{.file = "",
                                        .id = "tones.amp",
                                        .version = 7,
                                        .name = "Amp",
                                        .base = "core.amp.tube",
                                        .category = "amp",
                                        .description = "Loud",
                                        .tags = {"b", "a"},
                                        .assets = {{"ir", "i.wav"}, {"mic", "m.wav"}},
                                        .params = {{"gain", 0.5f, false}},
                                        .face = "faces/amp.json"};
    EXPECT_EQ(*spec, expected);
}

// Fixes the wording itself. The install tests compare against whatever `nativeWarning` returns, so
// a changed text would pass there and be noticed only here.
TEST(NativeWarning, NamesThePackInItsFirstSentence) {
    EXPECT_EQ(
        kv::pack::nativeWarning("tones"),
        "the pack 'tones' holds native code, which runs with everything this app may do on this computer: "
        "it was not installed. Install it only if you trust who made it");
}
