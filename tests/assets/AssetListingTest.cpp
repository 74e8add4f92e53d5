/*
 * Runs kv::AssetManager::list over real files in a temporary folder and checks which paths come
 * back, with which source, kind and summary, in what order and up to what number. The fixture
 * names a user library, two packs and a factory folder and registers three small kinds; a test
 * writes its files before it lists them. The fixture's list builds a new manager per call, while
 * the test of remembered summaries keeps one manager across calls. The summaries counter shows how
 * often a summary was really computed. The last test uses the built-in kinds instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "TempFolder.h"
#include "kv/assets/AssetManager.h"
#include "kv/base/WorkerPool.h"

namespace fs = std::filesystem;
using kv::test::writeFile;

namespace {

kv::Decoded decodeEmpty(std::span<std::byte const>, kv::DecodeContext const&) {
    return {};
}

class AssetListingTest : public testing::Test {
protected:
    AssetListingTest() {
        // These lines only name the folders. A test creates the ones it needs, so listing has to
        // cope with absent ones.
        locations.userLibrary = folder / "Library";
        locations.packFolders = {folder / "Packs/a", folder / "Packs/b"};
        locations.factoryFolder = folder / "Factory";
        kinds.add(kind("ir", {".wav", ".flac"}, false));
        // Shares .wav and .flac with "ir", so the order of the requested ids decides who gets such
        // a file; .mp3 is left to "samples" alone.
        kinds.add(kind("samples", {".wav", ".flac", ".mp3"}, false));
        kinds.add(kind("notes", {".note"}, true));
    }

    /// A kind whose summariser (when it has one) counts its calls per file content and
    /// throws for the content "throw".
    kv::AssetKind kind(std::string id, std::vector<std::string> extensions, bool summarises) {
        kv::AssetKind k;
        k.id = std::move(id);
        k.name = k.id;
        k.extensions = std::move(extensions);
        k.decode = decodeEmpty;
        if (summarises)
            k.summarise = [this](std::span<std::byte const> bytes) -> std::optional<kv::AssetSummary> {
                // Counted before the branches below, so a call that throws or gives no summary
                // counts as well.
                ++summaries;
                std::string const text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
                if (text == "throw") throw std::runtime_error("bad");
                if (text == "none") return std::nullopt;
                return kv::AssetSummary{"about " + text.substr(0, 20), 0.5};
            };
        return k;
    }

    // Takes the kinds and locations as they stand at the call, so a test may add a kind first.
    std::vector<kv::AssetFile> list(std::vector<std::string> const& ids) {
        kv::AssetManager const manager(kinds, locations, pool);
        return manager.list(ids);
    }

    kv::test::TempFolder folder;
    kv::AssetLocations locations;
    kv::AssetKinds kinds;
    kv::WorkerPool pool{0};
    std::atomic<int> summaries{0};
};

// Keyed by path, so a comparison ignores the listing order; tests that care about order compare a
// vector of paths instead.
std::map<std::string, std::string> sourcesOf(std::vector<kv::AssetFile> const& files) {
    std::map<std::string, std::string> result;
    for (auto const& file : files) result[file.path] = file.source + ":" + file.kind;
    return result;
}

}  // namespace

TEST_F(AssetListingTest, EarlierFoldersHideLaterOnes) {
    writeFile(folder / "Library/irs/a.wav", "user");
    writeFile(folder / "Packs/a/irs/a.wav", "pack a");
    writeFile(folder / "Packs/a/irs/b.wav", "pack a");
    writeFile(folder / "Packs/b/irs/b.wav", "pack b");
    writeFile(folder / "Packs/b/irs/c.wav", "pack b");
    writeFile(folder / "Factory/irs/c.wav", "factory");
    writeFile(folder / "Factory/irs/d.wav", "factory");
    // a.wav comes from the library although Packs/a has one too, and c.wav from Packs/b before the
    // factory. Only d.wav, which exists nowhere else, is left to the factory.
    EXPECT_EQ(sourcesOf(list({"ir"})), (std::map<std::string, std::string>{{"irs/a.wav", "user:ir"},
                                                                           {"irs/b.wav", "pack:ir"},
                                                                           {"irs/c.wav", "pack:ir"},
                                                                           {"irs/d.wav", "factory:ir"}}));
}

TEST_F(AssetListingTest, ExtensionsBelongToTheFirstKindAskedFor) {
    writeFile(folder / "Library/samples/loop.wav", "x");
    writeFile(folder / "Library/samples/song.MP3", "x");
    writeFile(folder / "Library/irs/CAB.WAV", "x");
    writeFile(folder / "Library/irs/readme.txt", "x");
    writeFile(folder / "Library/irs/cab.wav.partial", "x");
    // Extensions match without regard to case, and the last one counts: cab.wav.partial ends in
    // .partial and is left out. loop.wav goes to "ir" in spite of its samples folder, because "ir"
    // is asked for first.
    EXPECT_EQ(sourcesOf(list({"ir", "samples"})),
              (std::map<std::string, std::string>{{"irs/CAB.WAV", "user:ir"},
                                                  {"samples/loop.wav", "user:ir"},
                                                  {"samples/song.MP3", "user:samples"}}));
    // The first path in order is irs/CAB.WAV; with the ids swapped, the same file now belongs to
    // "samples".
    EXPECT_EQ(list({"samples", "ir"}).front().kind, "samples");
    EXPECT_TRUE(list({}).empty());
    EXPECT_TRUE(list({"unknown"}).empty());
}

TEST_F(AssetListingTest, SkipsHiddenNamesUnsafePathsAndLinkedFolders) {
    writeFile(folder / "Library/irs/.hidden.wav", "x");
    // The file name is plain here; a hidden folder anywhere above it is enough to leave it out.
    writeFile(folder / "Library/.cache/irs/a.wav", "x");
    writeFile(folder / "Library/irs/with:colon.wav", "x");
    writeFile(folder / "Library/irs/back\\slash.wav", "x");
    writeFile(folder / "Library/irs/..dots.wav", "x");  // hidden too: it begins with a dot
    writeFile(folder / "Library/irs/My Cab (2).wav", "x");
    writeFile(folder / "Elsewhere/far.wav", "x");
    fs::create_directories(folder / "Library/linked");
    // A linked folder is not entered, so far.wav does not show up as linked/folder/far.wav. The
    // link to a single file below is listed under the link's own name.
    fs::create_directory_symlink(folder / "Elsewhere", folder / "Library/linked/folder");
    fs::create_symlink(folder / "Elsewhere/far.wav", folder / "Library/linked/file.wav");
    std::vector<std::string> paths;
    for (auto const& file : list({"ir"})) paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"irs/My Cab (2).wav", "linked/file.wav"}));
}

TEST_F(AssetListingTest, ModuleFacesAreNeverListedAsAssets) {
    kinds.add(kind("cab", {".json"}, false));
    writeFile(folder / "Factory/cabs/open-112.json", "x");
    writeFile(folder / "Factory/faces/cabinet.gear.json", "x");
    writeFile(folder / "Factory/faces/gear/barrel.PIECE.json", "x");
    // Contains .gear.json but does not end in it, so it stays listed, unlike the two files under
    // faces, which have a matching .json extension and are still left out.
    writeFile(folder / "Library/cabs/my.gear.json.json", "x");
    EXPECT_EQ(sourcesOf(list({"cab"})), (std::map<std::string, std::string>{
                                            {"cabs/my.gear.json.json", "user:cab"},
                                            {"cabs/open-112.json", "factory:cab"}}));
}

TEST_F(AssetListingTest, SortsByBytes) {
    for (char const* name : {"b.wav", "B.wav", "a/z.wav", "\xC3\xA9.wav", "a.wav"})
        writeFile(folder / "Factory" / name, "x");
    std::vector<std::string> paths;
    for (auto const& file : list({"ir"})) paths.push_back(file.path);
    // Byte values decide: B (0x42) precedes a (0x61), the dot in a.wav (0x2E) precedes the slash
    // in a/z.wav (0x2F), and 0xC3 comes after ASCII because bytes compare as unsigned.
    EXPECT_EQ(paths, (std::vector<std::string>{"B.wav", "a.wav", "a/z.wav", "b.wav", "\xC3\xA9.wav"}));
}

TEST_F(AssetListingTest, StopsAtFiveThousandFiles) {
    for (int i = 0; i < 3000; ++i) writeFile(folder / "Library/many" / (std::to_string(i) + ".wav"), "");
    // Neither folder reaches 5000 alone; together they hold 5100, so the limit has to count across
    // folders.
    for (int i = 0; i < 2100; ++i) writeFile(folder / "Factory/more" / (std::to_string(i) + ".wav"), "");
    auto const files = list({"ir"});
    ASSERT_EQ(files.size(), 5000u);
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                               [](auto const& a, auto const& b) { return a.path < b.path; }));
}

TEST_F(AssetListingTest, SummariesAreRememberedPerFileVersion) {
    writeFile(folder / "Library/one.note", "first");
    writeFile(folder / "Library/two.note", "second");
    writeFile(folder / "Library/three.note", "throw");
    writeFile(folder / "Library/four.note", "none");
    // One manager serves the whole test, since what it remembers between calls is the subject.
    kv::AssetManager const manager(kinds, locations, pool);
    auto const files = manager.list(std::vector<std::string>{"notes"});
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(summaries, 4);
    std::map<std::string, std::string> texts;
    for (auto const& file : files) texts[file.path] = file.summary ? file.summary->text : "(none)";
    EXPECT_EQ(texts, (std::map<std::string, std::string>{{"one.note", "about first"},
                                                         {"two.note", "about second"},
                                                         {"three.note", "(none)"},
                                                         {"four.note", "(none)"}}));

    // The outcomes without a summary are remembered too: if three.note or four.note were tried
    // again, the count would pass 4.
    manager.list(std::vector<std::string>{"notes"});
    EXPECT_EQ(summaries, 4);  // nothing changed, nothing read

    auto const one = folder / "Library/one.note";
    // Setting the time five seconds ahead makes the change independent of the clock's resolution.
    // The content stays the same, yet the file is summarised again: 4 + 1 = 5.
    fs::last_write_time(one, fs::last_write_time(one) + std::chrono::seconds(5));
    auto const again = manager.list(std::vector<std::string>{"notes"});
    EXPECT_EQ(summaries, 5);
    writeFile(folder / "Library/two.note", "longer now");  // the size changes too
    manager.list(std::vector<std::string>{"notes"});
    EXPECT_EQ(summaries, 6);
}

TEST_F(AssetListingTest, SummariesReadAtMostSixteenMebibytes) {
    fs::create_directories(folder / "Library");
    writeFile(folder / "Library/limit.note", "");
    writeFile(folder / "Library/over.note", "");
    // Growing a file fills it with zero bytes. Here it becomes exactly 16777216 bytes, which is
    // still summarised; the next file is one byte longer and is not.
    fs::resize_file(folder / "Library/limit.note", std::uintmax_t(16) << 20);
    fs::resize_file(folder / "Library/over.note", (std::uintmax_t(16) << 20) + 1);
    std::map<std::string, bool> summarised;
    for (auto const& file : list({"notes"})) summarised[file.path] = file.summary.has_value();
    EXPECT_EQ(summarised, (std::map<std::string, bool>{{"limit.note", true}, {"over.note", false}}));
    // The larger file is still listed, but its bytes do not reach the summariser.
    EXPECT_EQ(summaries, 1);
}

TEST(AssetListing, DrumGroovesAreSummarised) {
    kv::test::TempFolder folder;
    writeFile(folder / "Library/drums/rock.kvdrums",
              R"({"format": "korvel-drums", "version": 1, "name": "Straight", "style": "Rock", "steps": 4,
                  "bars": [{"kick": "X.X."}]})");
    // Not valid JSON: the file must stay in the list without a summary and must not spoil its
    // neighbour's.
    writeFile(folder / "Library/drums/broken.kvdrums", "{");
    kv::AssetLocations locations;
    locations.userLibrary = folder / "Library";
    kv::WorkerPool pool(0);
    kv::AssetManager const manager(kv::AssetKinds::withBuiltIns(), locations, pool);
    auto const files = manager.list(std::vector<std::string>{"drums"});
    ASSERT_EQ(files.size(), 2u);
    // Paths are sorted, so broken.kvdrums comes before rock.kvdrums.
    EXPECT_FALSE(files[0].summary);
    ASSERT_TRUE(files[1].summary);
    EXPECT_EQ(files[1].summary->text, "Straight (Rock, 4/4)");
    EXPECT_EQ(files[1].summary->cost, -1.0);
}
