/*
 * Checks how one pack folder on disk becomes a Pack: which module files are read, in which order,
 * and which are turned into problem texts. The fixture writes a valid pack.json into a fresh
 * temporary folder, a test adds modules, faces or sound files beside it, and read() returns the
 * result or ends the test. Problems are compared as whole lists, so an unexpected extra message
 * fails a test just as a lost one does. An unusable module costs only itself, while an unusable
 * pack.json gives no pack at all.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "kv/pack/PackFolder.h"

namespace fs = std::filesystem;

namespace {

void writeText(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string const tonesPackJson =
    R"({"id": "tones", "name": "Tones", "version": "1.0", "author": "A", "license": "L"})";

std::string moduleText(std::string const& id, std::string const& extra = "") {
    return R"({"id": ")" + id + R"(", "name": "M", "base": "core.gain")" + extra + "}";
}

std::vector<std::string> filesOf(kv::pack::Pack const& pack) {
    std::vector<std::string> files;
    for (auto const& spec : pack.modules) files.push_back(spec.file);
    return files;
}

using Texts = std::vector<std::string>;

class PackFolder : public testing::Test {
protected:
    void SetUp() override { writeText(pack / "pack.json", tonesPackJson); }

    kv::pack::Pack read() {
        // The marker text shows that a successful read leaves the caller's error string alone,
        // even when single modules have problems. An empty start value could not tell "left alone"
        // from "cleared".
        std::string error = "untouched";
        auto result = kv::pack::readPack(pack, error);
        EXPECT_EQ(error, "untouched");
        if (!result) throw std::runtime_error("the pack was not read");
        return *result;
    }

    // Must stay above pack, whose initializer uses it: members are built in the order they are
    // declared.
    kv::test::TempFolder temp;
    fs::path const pack = temp / "Tones";
};

}  // namespace

TEST_F(PackFolder, WithoutAModulesFolderHasNoModulesAndNoProblems) {
    kv::pack::Pack const result = read();
    EXPECT_EQ(result.folder, pack);
    EXPECT_EQ(result.info.id, "tones");
    EXPECT_TRUE(result.modules.empty());
    EXPECT_TRUE(result.problems.empty());
}

// Only AMP.JSON, b.json and c.json are read. The skipped files hold text that is not JSON, so
// reading one by mistake would add a "not valid JSON" problem to the exact list below.
TEST_F(PackFolder, ReadsVisibleJsonFilesOfAnyCaseOnly) {
    writeText(pack / "modules" / ".draft.json", "not json");
    writeText(pack / "modules" / "AMP.JSON", "{}");
    fs::create_directories(pack / "modules" / "x.json");
    writeText(pack / "modules" / "notes.txt", "not json");
    writeText(pack / "modules" / "\xff.json", "not json");  // no JSON text can name it
    writeText(pack / "modules" / "b.json", moduleText("tones.b"));
    // The link is followed, so the same definition arrives twice under two names. b.json sorts
    // first and keeps the id; c.json becomes the duplicate.
    fs::create_symlink("b.json", pack / "modules" / "c.json");
    kv::pack::Pack const result = read();
    EXPECT_EQ(filesOf(result), Texts{"modules/b.json"});
    EXPECT_EQ(result.problems, (Texts{"modules/AMP.JSON needs 'id'",
                                      "modules/c.json uses the id 'tones.b' of another module"}));
}

// Names are padded to three digits so that name order equals number order. The limit counts files,
// not usable modules: m000 to m255 are the 256 files read, m000 is broken, and so 255 modules
// remain, m001 to m255. The message about the limit comes before those about single files.
TEST_F(PackFolder, ReadsTheFirst256ModuleFilesAndSaysSoFirst) {
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "m%03d", i);
        writeText(pack / "modules" / (std::string(name) + ".json"), moduleText(std::string("tones.") + name));
    }
    writeText(pack / "modules" / "m000.json", "[");
    kv::pack::Pack const result = read();
    ASSERT_EQ(result.problems.size(), 2u);
    EXPECT_EQ(result.problems[0], "only the first 256 of 300 module files were read");
    EXPECT_EQ(result.problems[1], "modules/m000.json is not valid JSON");
    ASSERT_EQ(result.modules.size(), 255u);
    EXPECT_EQ(result.modules.front().file, "modules/m001.json");
    EXPECT_EQ(result.modules.back().file, "modules/m255.json");
}

// Each row changes only a.json; b.json always claims 'tones.amp'. Whether b.json is kept depends
// on how far a.json got before it was dropped: the tag check comes before the id is claimed, the
// check for missing files after it.
TEST_F(PackFolder, KeepsAnIdForTheFirstFileThatReachedTheIdCheck) {
    struct Case {
        std::string a;
        Texts problems;
        Texts files;
    } const cases[] = {
        {moduleText("tones.amp"),
         {"modules/b.json uses the id 'tones.amp' of another module"},
         {"modules/a.json"}},
        // a.json is dropped for a missing file, yet still holds the id.
        {moduleText("tones.amp", R"(, "assets": {"ir": "gone.wav"})"),
         {"modules/a.json names 'gone.wav', which the pack does not hold",
          "modules/b.json uses the id 'tones.amp' of another module"},
         {}},
        // A file dropped before the id check does not hold it.
        {moduleText("tones.amp", R"(, "tags": [""])"),
         {"modules/a.json has a tag that is not a word of up to 32 characters"},
         {"modules/b.json"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.a);
        writeText(pack / "modules" / "b.json", moduleText("tones.amp"));
        writeText(pack / "modules" / "a.json", c.a);
        kv::pack::Pack const result = read();
        EXPECT_EQ(result.problems, c.problems);
        EXPECT_EQ(filesOf(result), c.files);
    }
}

// At most one missing file is reported per module. A missing face wins over missing assets, and
// among assets the last slot wins: with ir and mic both missing, mic's 'irs/none2.wav' is named.
// The face "base" is not looked up as a file, so that row reports the asset.
TEST_F(PackFolder, NamesTheFaceFirstThenTheLastSlotsMissingFile) {
    writeText(pack / "faces" / "amp.json", "{}");
    writeText(pack / "irs" / "room.wav", "RIFF");
    fs::create_directories(temp / "outside");
    writeText(temp / "outside" / "evil.wav", "RIFF");
    // A link that leads out of the pack counts as a file the pack does not hold, although its
    // target exists. The alias below stays inside the pack and is accepted.
    fs::create_symlink(temp / "outside" / "evil.wav", pack / "irs" / "escape.wav");
    fs::create_symlink("room.wav", pack / "irs" / "alias.wav");
    struct Case {
        std::string members;
        std::string missing;  // empty: the definition is kept
    } const cases[] = {
        {R"("face": "faces/none.json", "assets": {"ir": "irs/none.wav"})", "faces/none.json"},
        {R"("face": "faces/amp.json", "assets": {"ir": "irs/none1.wav", "mic": "irs/none2.wav"})",
         "irs/none2.wav"},
        {R"("face": "base", "assets": {"ir": "irs/none1.wav", "mic": "irs/room.wav"})", "irs/none1.wav"},
        {R"("assets": {"ir": "irs/escape.wav"})", "irs/escape.wav"},
        {R"("assets": {"ir": "irs"})", "irs"},
        {R"("face": "faces/amp.json", "assets": {"ir": "irs/alias.wav", "mic": "irs/room.wav"})", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.members);
        writeText(pack / "modules" / "amp.json", moduleText("tones.amp", ", " + c.members));
        kv::pack::Pack const result = read();
        if (c.missing.empty()) {
            EXPECT_TRUE(result.problems.empty());
            EXPECT_EQ(result.modules.size(), 1u);
        } else {
            EXPECT_EQ(result.problems,
                      Texts{"modules/amp.json names '" + c.missing + "', which the pack does not hold"});
            EXPECT_TRUE(result.modules.empty());
        }
    }
}

// big.json would be a valid list if it were read, yet it is reported for its size, which is two
// bytes over the limit because of the brackets. The problems come in name order, not in the order
// of writing.
TEST_F(PackFolder, ModuleFilesThatCannotBeUsedAreProblems) {
    writeText(pack / "modules" / "big.json", "[" + std::string(kv::pack::maxJsonFileBytes, ' ') + "]");
    writeText(pack / "modules" / "broken.json", "{\"id\": ");
    writeText(pack / "modules" / "list.json", "[]");
    writeText(pack / "modules" / "comment.json", "/* c */ {}");
    kv::pack::Pack const result = read();
    EXPECT_EQ(result.problems,
              (Texts{"modules/big.json is larger than 256 KB", "modules/broken.json is not valid JSON",
                     "modules/comment.json is not valid JSON", "modules/list.json must hold an object"}));
}

TEST_F(PackFolder, AnUnusablePackJsonGivesNoPack) {
    // Padded with spaces, which JSON allows after a value, to exactly the limit. This text is
    // read, and one more space is refused, so the limit itself is still allowed.
    std::string const padded =
        tonesPackJson + std::string(kv::pack::maxJsonFileBytes - tonesPackJson.size(), ' ');
    struct Case {
        std::string text;   // "-": no pack.json at all
        std::string error;  // empty: read
    } const cases[] = {
        {padded, ""},
        {padded + " ", "pack.json is larger than 256 KB"},
        {"-", "pack.json cannot be read"},
        {"{", "pack.json is not valid JSON"},
        {"[]", "pack.json must hold an object"},
        {R"({"id": "core.x", "name": "N", "version": "1", "author": "A", "license": "L"})",
         "pack.json has an 'id' starting with 'core', which belongs to the built-in modules"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.error);
        // Clears the previous row's file, so that the "-" row really has none. Removing a file
        // that is already gone is no error here.
        fs::remove(pack / "pack.json");
        if (c.text != "-") writeText(pack / "pack.json", c.text);
        std::string error;
        auto const result = kv::pack::readPack(pack, error);
        EXPECT_EQ(result.has_value(), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

// Only the part after the last slash counts: "x/..y/z" is visible because of "z", while "Packs/"
// ends in an empty name and is hidden.
TEST(PackFiles, HiddenNamesAreEmptyOrBeginWithADot) {
    struct Case {
        char const* path;
        bool hidden;
    } const cases[] = {
        {".scan.json", true},   {"Packs/.staging", true}, {"Packs/", true},   {"", true},
        {"Packs/Tones", false}, {"a.b", false},           {"x/..y/z", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kv::pack::isHidden(c.path), c.hidden);
    }
}
