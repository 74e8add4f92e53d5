/*
 * Tests the import of files into a user library, from the bytes and name handed in to the file on
 * disk. An import checks the kind, name and size, saves the bytes under a free name in the kind's
 * folder and reads them back, converting MIDI to a groove file on the way. The answer holds a path
 * relative to the library, or an error with an empty path, plus notes for the user. Each test has
 * its own temporary folder, and both the answer and what is left on disk are checked.
 */
#include "kv/assets/AssetImport.h"

#include "kv/base/AtomicWrite.h"
#include "kv/base/Json.h"
#include "kv/drums/DrumPattern.h"

#include "../drums/Smf.h"
#include "TempFolder.h"
#include "WavBytes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fs = std::filesystem;
using kv::test::bytesOf;
using kv::test::wavBytes;

namespace {

class AssetImportTest : public testing::Test {
protected:
    kv::Imported import(std::string_view kind, std::string_view name, std::span<std::byte const> bytes) {
        return kv::importAsset(library, kind, name, bytes);
    }
    // Directory order is unspecified, hence the sort. The iterator throws when the folder does not
    // exist, so an expected empty list also proves that the import made the folder and left
    // nothing in it.
    std::vector<std::string> filesIn(std::string const& kindFolder) {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(library / kindFolder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before library, whose initialiser uses it. The library folder itself is
    // not created here; the first import does that.
    kv::test::TempFolder folder;
    fs::path const library = folder / "Library";
};

std::string const groove =
    R"({"format": "korvel-drums", "version": 1, "name": "Beat", "steps": 4, "bars": [{"kick": "X..."}]})";

}  // namespace

TEST_F(AssetImportTest, NeverOverwritesAndRecognisesItsOwnFiles) {
    // The first argument sets the length, two bytes for each unit after a 44-byte header, so these
    // three differ in size: 52, 60 and 68 bytes.
    auto const one = wavBytes(4, 1), two = wavBytes(8, 1), three = wavBytes(12, 1);
    auto const first = import("ir", "a.b.wav", one);
    EXPECT_EQ(first.path, "irs/a.b.wav");
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(import("ir", "a.b.wav", one).path, "irs/a.b.wav");
    // The number goes before the last extension only, which keeps "a.b" together.
    EXPECT_EQ(import("ir", "a.b.wav", two).path, "irs/a.b (2).wav");
    EXPECT_EQ(import("ir", "a.b.wav", three).path, "irs/a.b (3).wav");
    // Bytes already stored are looked for under the numbered names too, so this gives the existing
    // (2) and not a new (4).
    EXPECT_EQ(import("ir", "a.b.wav", two).path, "irs/a.b (2).wav");
    EXPECT_EQ(import("ir", "a.b.wav", wavBytes(8, 2)).path, "irs/a.b (4).wav");  // same size, other bytes
    EXPECT_EQ(filesIn("irs"), (std::vector<std::string>{"a.b (2).wav", "a.b (3).wav", "a.b (4).wav", "a.b.wav"}));
    EXPECT_EQ(kv::test::readText(library / "irs/a.b (3).wav"),
              std::string(reinterpret_cast<char const*>(three.data()), three.size()));
}

// The file is read back with the kind's own reader before the import answers: what the
// reader refuses is refused now, with its reason, and is not kept.
TEST_F(AssetImportTest, RefusesWhatTheKindsReaderRefusesAndKeepsNothing) {
    std::vector<std::byte> manyChannels = wavBytes(4, 1);
    manyChannels[22] = std::byte{0xFF};  // the channel count: 65 535
    manyChannels[23] = std::byte{0xFF};
    std::vector<std::byte> noRate = wavBytes(4, 1);
    for (int i = 24; i < 28; ++i) noRate[std::size_t(i)] = std::byte{0};  // the rate: 0 Hz
    std::vector<std::byte> garbage(28);
    // A fixed formula keeps a failure repeatable. The first byte is 0x5a, so the data does not
    // start with the R of a RIFF header.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = std::byte(0x5a ^ (i * 37));
    struct Case {
        std::string kind, name;
        std::vector<std::byte> bytes;
        std::string error;
    };
    std::vector<Case> const cases = {
        {"ir", "lying.wav", manyChannels, "'lying.wav' is not a usable impulse response"},
        {"ir", "lying.wav", noRate, "'lying.wav' is not a usable impulse response"},
        {"ir", "lying.wav", garbage, "'lying.wav' is not a usable impulse response"},
        {"samples", "lying.flac", garbage, "'lying.flac' is not a usable recording"},
        {"nam", "lying.nam", kv::test::byteVector("{\"version\": \"0.5.2\"}"),
         "'lying.nam' is not a usable neural capture"},
        {"cab", "lying.json", kv::test::byteVector("{}"), "'lying.json' is not a usable cab model"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.name);
        kv::Imported const imported = import(c.kind, c.name, c.bytes);
        // Only the start is compared, since the reader's own reason may follow it.
        EXPECT_TRUE(imported.error.starts_with(c.error)) << imported.error;
        EXPECT_EQ(imported.path, "");
        // The folder is not always the kind's id: ir and cab take a plural s, the other two are
        // used as they are.
        std::string const folder = c.kind == "ir"        ? "irs"
                                   : c.kind == "samples" ? "samples"
                                   : c.kind == "nam"     ? "nam"
                                                         : "cabs";
        // The three ir cases share one name, so a file left behind by one would also show up in
        // the next.
        EXPECT_EQ(filesIn(folder), std::vector<std::string>{});
    }
    // A file of the same bytes put there by hand is refused the same, and left alone.
    kv::test::writeFile(library / "irs/lying.wav",
                        std::string(reinterpret_cast<char const*>(garbage.data()), garbage.size()));
    // Equal bytes under the wanted name normally count as already imported. That shortcut must not
    // skip the reader's check, nor may the refusal delete a file that this import did not write.
    EXPECT_TRUE(
        import("ir", "lying.wav", garbage).error.starts_with("'lying.wav' is not a usable impulse response"));
    EXPECT_EQ(filesIn("irs"), std::vector<std::string>{"lying.wav"});
}

TEST_F(AssetImportTest, GivesUpAfterNinetyNineNames) {
    // Each n changes the bytes but not the size, so no file passes for an earlier one. They take
    // loop.wav and then (2) to (99), which uses up the 99 names.
    for (int n = 1; n <= 99; ++n) ASSERT_EQ(import("samples", "loop.wav", wavBytes(4, n)).error, "");
    EXPECT_EQ(import("samples", "loop.wav", wavBytes(4, 100)).error,
              "there are too many files called 'loop.wav' already");
    EXPECT_EQ(filesIn("samples").size(), 99u);
}

TEST_F(AssetImportTest, ChecksKindNameAndExtension) {
    // 116 letters and ".wav" make 120 bytes, the longest name accepted; the case with one more "n"
    // in front has 121 and is refused.
    std::string const longest = std::string(116, 'n') + ".wav";
    struct Case {
        std::string kind, name, problem;
    };
    // An extension matches in either case, but a kind must match exactly. A lone dot, as in
    // "cab.", counts as no known extension. Path separators, colons, control bytes and a leading
    // dot are refused in names, while bytes from 0x80 up are allowed.
    Case const cases[] = {
        {"ir", "cab.wav", ""},
        {"ir", "CAB.WAV", ""},
        {"ir", longest, ""},
        {"ir", "caf\xC3\xA9.flac", ""},
        {"cab", "model.json", ""},
        {"nam", "amp.nam", ""},
        {"preset", "tone.kvpreset", ""},
        {"drums", "beat.MIDI", ""},
        {"IR", "cab.wav", "can't import files of kind 'IR'"},
        {"instrument", "kit.kvinst", "can't import files of kind 'instrument'"},
        {"ir", "", "'' is not a usable file name"},
        {"ir", ".cab.wav", "'.cab.wav' is not a usable file name"},
        {"ir", "n" + longest, "'n" + longest + "' is not a usable file name"},
        {"ir", "a:b.wav", "'a:b.wav' is not a usable file name"},
        {"ir", "a/b.wav", "'a/b.wav' is not a usable file name"},
        {"ir", "a\\b.wav", "'a\\b.wav' is not a usable file name"},
        {"ir", "a\tb.wav", "'a\\tb.wav' is not a usable file name"},  // control bytes quoted escaped
        {"ir", "a\x7f.wav", "'a\\x7f.wav' is not a usable file name"},
        {"ir", "a\nb.wav", "'a\\nb.wav' is not a usable file name"},
        {"ir", "noextension", "'noextension' is not a ir file (.wav, .flac)"},
        {"ir", "song.mp3", "'song.mp3' is not a ir file (.wav, .flac)"},
        {"samples", "cab.", "'cab.' is not a samples file (.wav, .flac, .mp3)"},
        {"drums", "beat.json", "'beat.json' is not a drums file (.kvdrums, .mid, .midi)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.name);
        EXPECT_EQ(kv::importProblem(c.kind, c.name), c.problem);
    }
    // The case of the name is kept on disk.
    EXPECT_EQ(import("ir", "CAB.WAV", wavBytes()).path, "irs/CAB.WAV");
}

TEST_F(AssetImportTest, RefusesEmptyAndOversizedFiles) {
    // The data is empty here too, so the answer shows that the name is checked before the size.
    EXPECT_EQ(import("ir", ".bad.wav", {}).error, "'.bad.wav' is not a usable file name");
    EXPECT_EQ(import("ir", "empty.wav", {}).error, "the file is empty");
    // Sized to hit the limit exactly: 64 MB is 67108864 bytes, and less the 44-byte header that
    // leaves 33554410 samples of two bytes. One byte more is refused below.
    std::vector<std::byte> big = wavBytes(((std::size_t(64) << 20) - 44) / 2);
    ASSERT_EQ(big.size(), std::size_t(64) << 20);
    EXPECT_EQ(import("ir", "limit.wav", big).path, "irs/limit.wav");
    big.push_back(std::byte{1});
    EXPECT_EQ(import("ir", "over.wav", big).error, "the file is larger than 64 MB");
    EXPECT_FALSE(fs::exists(library / "irs/over.wav"));
}

TEST_F(AssetImportTest, NeedsALibraryAndMakesTheKindsFolder) {
    EXPECT_EQ(kv::importAsset({}, "ir", "a.wav", bytesOf("x")).error, "there is no user library to import into");
    // The fixture's library does not exist yet, so the next import has to create both it and the
    // cabs folder.
    EXPECT_FALSE(fs::exists(library));
    EXPECT_EQ(
        import("cab", "model.json", bytesOf(R"({"speaker": {"response": [[100, 0], [1000, -20]]}})")).path,
        "cabs/model.json");
    EXPECT_TRUE(fs::is_regular_file(library / "cabs/model.json"));

    kv::test::writeFile(folder / "NotAFolder", "x");
    // The library path is a regular file, so no folder can be made below it. "x" is no WAV file
    // either, so this error also shows that the folder comes before the reader's check.
    auto const blocked = kv::importAsset(folder / "NotAFolder", "ir", "a.wav", bytesOf("x"));
    EXPECT_TRUE(blocked.error.starts_with("could not make the folder for ir files: ")) << blocked.error;
}

namespace fullDisk {
// Acts like the system's write on a full disk, which returns -1 and leaves the reason in errno.
long write(int, void const*, unsigned long) {
    errno = ENOSPC;
    return -1;
}
}  // namespace fullDisk

TEST_F(AssetImportTest, AFailedWriteLeavesNothingBehind) {
    kv::detail::FileCalls calls = kv::detail::systemFileCalls();
    // Only the write is replaced; the other calls still act on the real folder, so a temporary
    // file that was not removed would be seen below.
    calls.write = &fullDisk::write;
    EXPECT_EQ(kv::detail::importAssetWith(library, "ir", "a.wav", bytesOf("x"), calls).error,
              "could not save 'a.wav'");
    EXPECT_EQ(filesIn("irs"), std::vector<std::string>{});
}

// A link planted where a temporary file of the import could go is never written through:
// the file it points at keeps its bytes, and the import still saves its own file.
TEST_F(AssetImportTest, APlantedLinkIsNotWrittenThrough) {
    kv::test::writeFile(folder / "outside.txt", "keep");
    fs::create_directories(library / "irs");
    fs::create_symlink(folder / "outside.txt", library / "irs/a.wav.partial");
    auto const wav = wavBytes();
    kv::Imported const imported = import("ir", "a.wav", wav);
    EXPECT_EQ(imported.error, "");
    EXPECT_EQ(kv::test::readText(folder / "outside.txt"), "keep");
    EXPECT_EQ(kv::test::readText(library / "irs/a.wav"),
              std::string(reinterpret_cast<char const*>(wav.data()), wav.size()));
}

TEST_F(AssetImportTest, TurnsMidiGroovesIntoGrooveFiles) {
    auto const midi = kv::test::straightSixteenths();
    auto const imported = import("drums", "groove.mid", midi);
    ASSERT_EQ(imported.error, "");
    EXPECT_EQ(imported.path, "drums/groove.kvdrums");
    EXPECT_EQ(imported.notes, std::vector<std::string>{"1 bar in 4/4, on a sixteenth-note grid."});
    std::string const text = kv::test::readText(library / "drums/groove.kvdrums");
    // Pins the written form: two-space indentation and a newline after the closing brace.
    ASSERT_TRUE(text.ends_with("}\n"));
    EXPECT_NE(text.find("\n  \"description\": \"Imported from groove.mid.\""), std::string::npos) << text;
    auto const json = kv::json::parse(text);
    std::string error;
    // Reading the file with the pattern's own reader proves that a converted groove can be loaded,
    // not merely that it is valid JSON.
    auto const pattern = kv::drums::DrumPattern::fromJson(json, error);
    ASSERT_TRUE(pattern) << error;
    EXPECT_EQ(pattern->name, "groove");
    EXPECT_EQ(pattern->style, "Imported");

    // The conversion must give the same bytes each time, or the second import would be saved as
    // "groove (2)". The notes are given again even though nothing new is kept.
    auto const again = import("drums", "groove.mid", midi);
    EXPECT_EQ(again.path, "drums/groove.kvdrums");
    EXPECT_EQ(again.notes, imported.notes);
    EXPECT_EQ(filesIn("drums"), std::vector<std::string>{"groove.kvdrums"});

    EXPECT_EQ(import("drums", "bad.mid", bytesOf("RIFF")).error, "'bad.mid' is not a MIDI file");
}

TEST_F(AssetImportTest, MidiGroovesWhoseNamesAreNotUtf8StillImport) {
    // Names may hold any byte from 0x80 up, but JSON text is UTF-8: the groove's name and
    // description get replacement characters, and the file keeps its own name.
    std::string const name = "caf\xE9 groove.mid";
    // Declared outside the macro so that the result outlives the statement checked for exceptions.
    kv::Imported imported;
    ASSERT_NO_THROW(imported = import("drums", name, kv::test::straightSixteenths()));
    ASSERT_EQ(imported.error, "");
    EXPECT_EQ(imported.path, "drums/caf\xE9 groove.kvdrums");
    auto const json = kv::json::parse(kv::test::readText(library / "drums/caf\xE9 groove.kvdrums"));
    std::string error;
    auto const pattern = kv::drums::DrumPattern::fromJson(json, error);
    ASSERT_TRUE(pattern) << error;
    // E9 would begin a longer UTF-8 sequence, but a space follows, so this one byte is replaced by
    // U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(pattern->name, "caf\xEF\xBF\xBD groove");
}

TEST_F(AssetImportTest, ChecksGrooveFilesBeforeSavingThemUnchanged) {
    auto const saved = import("drums", "beat.kvdrums", bytesOf(groove));
    EXPECT_EQ(saved.path, "drums/beat.kvdrums");
    // Unlike a converted MIDI file, a groove file is not rewritten: the text has no final newline
    // and none is added.
    EXPECT_EQ(kv::test::readText(library / "drums/beat.kvdrums"), groove);
    struct Case {
        std::string bytes, error;
    };
    // The whole message is compared: a reason follows only for the wrong 'format', while broken
    // JSON and a name of the wrong type give the plain sentence.
    Case const cases[] = {
        {"{", "'x.kvdrums' is not a usable drum pattern"},
        {R"({"format": "other"})", "'x.kvdrums' is not a usable drum pattern: not a drum pattern (its 'format' is not 'korvel-drums')"},
        {R"({"format": "korvel-drums", "version": 1, "name": 5})", "'x.kvdrums' is not a usable drum pattern"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(import("drums", "x.kvdrums", bytesOf(c.bytes)).error, c.error);
    }
    EXPECT_FALSE(fs::exists(library / "drums/x.kvdrums"));
}
