/*
 * Checks the remembered scan: a JSON text in the packs folder that spares reading the packs while
 * the engine version, the format and the caller's fingerprint still match. The tests pass made-up
 * fingerprints such as "F1", so they decide themselves when a cache counts as current. Their main
 * device is breakTones(), which changes the disk behind the cache's back: one pack in the result
 * then means the cache was used, none means a new scan. The last test swaps the system's file
 * calls for failing ones to show that a cache is replaced whole or not at all.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TempFolder.h"
#include "kv/base/AtomicWrite.h"
#include "kv/pack/ScanCache.h"

namespace fs = std::filesystem;

namespace {

// Replaces any earlier content. The stream is a temporary that closes at the end of the statement,
// so the text can be read back as soon as this returns.
void putFile(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Gives an empty string when the file does not exist.
std::string contentOf(fs::path const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Changes the first match only. A missing match fails the test, since the row would otherwise run
// on unchanged text and prove nothing.
std::string replaced(std::string text, std::string const& from, std::string const& to) {
    std::size_t const at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string const cachedText =
    R"({"engine":"1.0.0","fingerprint":"F1","folders":["Bad","Empty","Tones"],"format":1,)"
    R"("packs":[{"folder":"Tones","info":{"author":"A","format":1,"id":"tones","license":"L",)"
    R"("name":"T\u00f6nes","native":{"linux":"lib/t.so"},"version":"1.0"},)"
    R"("modules":[{"file":"modules/amp.json","module":{"assets":{"ir":"irs/room.wav"},"base":"core.amp.tube",)"
    R"("category":"amp","face":"base","id":"tones.amp","name":"Amp",)"
    R"("params":{"bass":1.0,"gain":{"fixed":true,"value":0.30000001192092896}},"tags":["warm"],"version":2}}],)"
    R"("problems":["modules/x.json is not valid JSON"]}],)"
    R"("problems":["the pack in 'Bad' was not loaded: pack.json is not valid JSON"]})";

/// A packs folder with one pack, one folder without a pack and one broken pack.
class ScanCache : public testing::Test {
protected:
    // Covers each kind of entry in cachedText: a usable module, a broken one (x.json), a broken
    // pack (Bad) and a folder that is listed but holds no pack (Empty). The last test calls this
    // again to repair Tones.
    void SetUp() override {
        putFile(packs / "Tones" / "pack.json",
                R"({"format": 1, "id": "tones", "name": "T\u00f6nes", "version": "1.0", "author": "A",
                    "license": "L", "description": "", "native": {"linux": "lib/t.so"}})");
        putFile(
            packs / "Tones" / "modules" / "amp.json",
            R"({"id": "tones.amp", "version": 2, "name": "Amp", "base": "core.amp.tube", "category": "amp",
                    "face": "base", "tags": ["warm"], "assets": {"ir": "irs/room.wav"},
                    "params": {"gain": {"value": 0.3, "fixed": true}, "bass": 1}})");
        putFile(packs / "Tones" / "modules" / "x.json", "{");
        putFile(packs / "Tones" / "irs" / "room.wav", "RIFF");
        putFile(packs / "Bad" / "pack.json", "{");
        fs::create_directories(packs / "Empty");
    }

    /// Makes Tones unreadable: a scan now reports it, a remembered scan does not.
    void breakTones() { putFile(packs / "Tones" / "pack.json", "[]"); }

    kv::test::TempFolder temp;
    fs::path const packs = temp / "Packs";
    fs::path const cache = packs / ".scan.json";
};

}  // namespace

// The first call finds no cache, so it scans and writes one. An empty packs path gives an empty
// cache path rather than a bare ".scan.json", which would lie in the current folder.
TEST_F(ScanCache, WritesTheCompactTextWithKeysInByteOrder) {
    EXPECT_EQ(kv::pack::scanCacheFile(packs), cache);
    EXPECT_EQ(kv::pack::scanCacheFile(""), fs::path());
    kv::pack::Scan const result = kv::pack::rememberedScan(packs, "F1");
    EXPECT_EQ(result, kv::pack::scan(packs));
    std::string const expected = replaced(cachedText, "\\u00f6", "\xc3\xb6");  // written as it is
    EXPECT_EQ(contentOf(cache), expected);
}

TEST_F(ScanCache, ASecondCallReadsNoPackFile) {
    kv::pack::Scan const first = kv::pack::rememberedScan(packs, "F1");
    ASSERT_EQ(first.packs.size(), 1u);
    // The fingerprint passed next is still "F1", so only the cache can supply the pack that is now
    // broken on disk.
    breakTones();
    std::string const written = contentOf(cache);
    EXPECT_EQ(kv::pack::rememberedScan(packs, "F1"), first);
    EXPECT_EQ(contentOf(cache), written) << "a holding cache is not rewritten";

    // A new fingerprint forces a scan, which sees the broken pack and stores its result under
    // "F2".
    kv::pack::Scan const fresh = kv::pack::rememberedScan(packs, "F2");
    EXPECT_TRUE(fresh.packs.empty());
    EXPECT_EQ(fresh, kv::pack::scan(packs));
    EXPECT_NE(contentOf(cache).find(R"("fingerprint":"F2")"), std::string::npos);
}

TEST_F(ScanCache, AnyStaleOrCraftedCacheIsScannedAgain) {
    std::string const written = cachedText;
    // The rows about odd pack folders change this list as well as the pack's own folder. Otherwise
    // they would be refused merely because the pack is not listed, and the check of the name
    // itself would go untested.
    std::string const folders = R"("folders":["Bad","Empty","Tones"])";
    std::string const folder = R"("folder":"Tones")";
    struct Case {
        std::string name, text;
        bool holds;
    } const cases[] = {
        {"as written", written, true},
        {"another engine", replaced(written, "1.0.0", "0.9.0"), false},
        {"another fingerprint", replaced(written, "\"F1\"", "\"F0\""), false},
        {"format 2", replaced(written, "\"format\":1,\"packs\"", "\"format\":2,\"packs\""), false},
        {"format as text", replaced(written, "\"format\":1,\"packs\"", "\"format\":\"1\",\"packs\""), false},
        {"fingerprint as a number", replaced(written, "\"F1\"", "1"), false},
        {"a bad module entry", replaced(written, "\"id\":\"tones.amp\"", "\"id\":\"other.amp\""), false},
        {"a module without its file", replaced(written, "\"file\":\"modules/amp.json\",", ""), false},
        {"a bad header", replaced(written, "\"id\":\"tones\"", "\"id\":\"core\""), false},
        {"a folder climbing out", replaced(written, folders, R"("folders":["..","Tones"])"), false},
        {"a pack climbing out",
         replaced(replaced(written, folders, R"("folders":["../Tones","Tones"])"), folder,
                  R"("folder":"../Tones")"),
         false},
        {"an absolute pack folder",
         replaced(replaced(written, folders, R"("folders":["/tmp","Tones"])"), folder, R"("folder":"/tmp")"),
         false},
        {"a hidden pack folder",
         replaced(replaced(written, folders, R"("folders":[".x","Tones"])"), folder, R"("folder":".x")"),
         false},
        {"a pack folder not listed", replaced(written, folder, R"("folder":"Empty2")"), false},
        {"an empty folder name", replaced(written, folders, R"("folders":["","Tones"])"), false},
        {"a folder with a slash", replaced(written, folders, R"("folders":["Tones/x","Tones"])"), false},
        {"not JSON", written.substr(1), false},
        {"with comments", "/**/" + written, false},
    };
    // From here on a scan finds no pack, so the number of packs tells for each row whether the
    // cache was believed.
    breakTones();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed in each pass, because a refused cache has been overwritten by the previous one.
        putFile(cache, c.text);
        kv::pack::Scan const result = kv::pack::rememberedScan(packs, "F1");
        EXPECT_EQ(result.packs.size(), c.holds ? 1u : 0u);
        if (!c.holds) {
            EXPECT_EQ(result, kv::pack::scan(packs));
            // None of the crafted texts holds this message, so finding it proves that the new scan
            // was written.
            EXPECT_NE(contentOf(cache).find("'Tones' was not loaded"), std::string::npos) << "rewritten";
        }
    }
}

TEST_F(ScanCache, ReadsACacheOfUpTo64MiB) {
    breakTones();
    // Trailing spaces keep the JSON valid, so size is the only thing under test. The first call
    // leaves the file as it is, which lets the next line append a single byte to go over the
    // limit.
    putFile(cache, cachedText + std::string(kv::pack::maxScanCacheBytes - cachedText.size(), ' '));
    EXPECT_EQ(kv::pack::rememberedScan(packs, "F1").packs.size(), 1u) << "exactly 64 MiB";
    std::ofstream(cache, std::ios::binary | std::ios::app) << ' ';
    EXPECT_EQ(kv::pack::rememberedScan(packs, "F1").packs.size(), 0u) << "one byte more";
}

// The cache stores pack folders as names relative to the packs folder; reading joins them to the
// path it is given. Reading cachedText must equal a real scan, and writing that result again must
// give the same text, so nothing is lost either way.
TEST_F(ScanCache, ReadsTheSameScanFromAnyFolderItIsGiven) {
    kv::pack::Scan const result = kv::pack::rememberedScan(packs, "F1");
    auto const reread = kv::pack::detail::scanFromCacheText(cachedText, packs, "F1");
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, result);
    ASSERT_EQ(reread->packs.size(), 1u);
    EXPECT_EQ(reread->packs[0].folder, packs / "Tones");
    EXPECT_EQ(reread->packs[0].info.native.at("linux"), "lib/t.so");
    // Parameters are in name order, so index 1 is "gain" after "bass". The long decimal turns back
    // into exactly 0.3f, which lets the comparison be exact.
    EXPECT_EQ(reread->packs[0].modules[0].params[1], (kv::pack::ParamSetting{"gain", 0.3f, true}));
    EXPECT_EQ(reread->packs[0].info.description, "");
    EXPECT_EQ(kv::pack::detail::cacheText("F1", *reread), replaced(cachedText, "\\u00f6", "\xc3\xb6"));
}

// Three inputs have no visible folder to remember: a packs folder with only files, a path that is
// itself a file, and an empty path. Each gives an empty scan.
TEST_F(ScanCache, LeavesNoCacheWithoutVisibleFoldersOrAFolder) {
    kv::test::TempFolder other;
    putFile(other / "file", "x");
    putFile(other / "Packs" / ".scan.json", "stale");
    putFile(other / "Packs" / "readme.txt", "x");
    EXPECT_EQ(kv::pack::rememberedScan(other / "Packs", "F1"), kv::pack::Scan{});
    EXPECT_FALSE(fs::exists(other / "Packs" / ".scan.json")) << "an old cache is removed";
    EXPECT_EQ(kv::pack::rememberedScan(other / "file", "F1"), kv::pack::Scan{});
    EXPECT_EQ(kv::pack::rememberedScan("", "F1"), kv::pack::Scan{});
    // Still only "file" and "Packs": nothing was written beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), fs::directory_iterator()), 2);

    // Folders without packs still give a cache, with no packs and no problems.
    fs::create_directories(other / "Packs" / "Nothing");
    EXPECT_EQ(kv::pack::rememberedScan(other / "Packs", "F1").folders.size(), 1u);
    EXPECT_EQ(
        contentOf(other / "Packs" / ".scan.json"),
        R"({"engine":"1.0.0","fingerprint":"F1","folders":["Nothing"],"format":1,"packs":[],"problems":[]})");
}

// JSON text must be UTF-8, and the fingerprint carries the raw byte from the folder's name. The
// result is therefore returned but not stored, and the three folders are Bad, Empty and Tones.
TEST_F(ScanCache, NamesThatAreNotUtf8AreScannedButNotCached) {
    putFile(packs / "\xff" / "pack.json", "{");
    std::string const print = kv::pack::fingerprint(packs);
    ASSERT_NE(print.find("\xff"), std::string::npos);
    kv::pack::Scan const result = kv::pack::rememberedScan(packs, print);
    EXPECT_EQ(result, kv::pack::scan(packs));
    EXPECT_EQ(result.folders.size(), 3u) << "the scan skips the name";
    EXPECT_FALSE(fs::exists(cache));
}

namespace {
long failingWrite(int, void const*, unsigned long) {
    return -1;
}
// Really writes, but at most nine bytes a call, so the caller has to go on from where the last
// call stopped.
long shortWrite(int fd, void const* data, unsigned long size) {
    return ::write(fd, data, size > 9 ? 9 : size);
}
// Reports no progress and no error; a caller that simply tried again would never finish.
long stalledWrite(int, void const*, unsigned long) {
    return 0;
}
int failingSync(int) {
    return -1;
}
// Closes the descriptor for real before reporting failure, so the test leaks none.
int failingClose(int fd) {
    ::close(fd);
    return -1;
}
}  // namespace

// Each pass stores a good "F1" cache, breaks Tones and asks for "F2" with the replaced calls. The
// caller gets the new scan whether or not it could be stored.
TEST_F(ScanCache, AFailedWriteNeverReplacesAGoodCache) {
    kv::detail::FileCalls const system = kv::detail::systemFileCalls();
    struct Case {
        char const* name;
        kv::detail::FileCalls calls;
        bool replaces;
    } const cases[] = {
        {"write fails", {&failingWrite, system.sync, system.close}, false},
        {"write stalls", {&stalledWrite, system.sync, system.close}, false},
        {"flush fails", {system.write, &failingSync, system.close}, false},
        {"close fails", {system.write, system.sync, &failingClose}, false},
        {"short writes", {&shortWrite, system.sync, system.close}, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        (void)kv::pack::rememberedScan(packs, "F1");
        std::string const good = contentOf(cache);
        breakTones();
        kv::pack::Scan const result = kv::pack::detail::rememberedScan(packs, "F2", c.calls);
        EXPECT_EQ(result, kv::pack::scan(packs)) << "the fresh scan all the same";
        EXPECT_EQ(contentOf(cache) == good, !c.replaces);
        // Comparing bytes would not show that a replaced cache is complete, so whichever one is
        // left must also read back under its own fingerprint.
        EXPECT_EQ(kv::pack::detail::scanFromCacheText(contentOf(cache), packs, c.replaces ? "F2" : "F1")
                      .has_value(),
                  true);
        // Without these two steps the next pass would start from this pass's cache and the broken
        // pack.json.
        fs::remove(cache);
        SetUp();
    }
}
