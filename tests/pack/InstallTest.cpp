/*
 * Runs a pack install from archive bytes to files on disk and compares the error text, the
 * returned info and folder, and the tree left behind. Archives are built in memory, or with the
 * zip program where deflate, links or file modes matter, and unpacked into a packs folder inside
 * the test's own temporary folder. Together the tests fix an order of work: entry names and the
 * header are checked while nothing is on disk, then files are staged, and the header is read again
 * as written before the pack counts as installed. A refusal at either stage must leave no pack
 * behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PackArchives.h"
#include "kv/base/AtomicWrite.h"
#include "kv/pack/Install.h"
#include "kv/pack/Manifest.h"

namespace fs = std::filesystem;
using kv::test::pack::craftedEntry;
using kv::test::pack::moduleJsonText;
using kv::test::pack::Names;
using kv::test::pack::packJsonText;
using kv::test::pack::storedArchive;
using kv::test::pack::treeOf;
using kv::test::zip::craftArchive;

namespace {

// Its id, not the folder name inside the archive, decides where the pack lands, so installs with
// this header end up in `tones` under the packs folder.
std::string const tonesJson = packJsonText("tones");
std::string const ampJson = moduleJsonText("tones.amp");

// GoogleTest builds a new fixture object for each test, so no test sees folders another one left.
// Cases looped over inside one test do share `packs`, and a folder left by one case would show up
// in the next.
class PackInstall : public testing::Test {
protected:
    // Native code stays refused unless a test passes true, which matches what the plain options
    // `{}` do in the tests that call the installer directly.
    kv::pack::Installed install(std::vector<std::byte> const& archive, bool allowNative = false) {
        return kv::pack::install(archive, packs, {.allowNative = allowNative});
    }

    /// The message of an install that must fail.
    std::string refusal(std::vector<std::byte> const& archive) {
        // Checks what an ordinary failure hands back: no folder, a default info and a text. A
        // refusal over native code is different, as it sets `nativeRefused` and fills in the info,
        // so it cannot go through here. The checks are EXPECT ones because ASSERT needs a function
        // returning void.
        kv::pack::Installed const result = install(archive);
        EXPECT_FALSE(result.nativeRefused);
        EXPECT_TRUE(result.folder.empty());
        EXPECT_EQ(result.info, kv::pack::Info{});
        return result.error;
    }

    // Must stay declared before `packs`: members are initialised in the order of declaration, and
    // `packs` is built from this one.
    kv::test::TempFolder temp;
    // Only a path; the fixture does not create the folder. Tests rely on that when they take its
    // absence as proof that an install stopped before touching the disk.
    fs::path const packs = temp / "Packs";
};

}  // namespace

// Covers the usual way people zip a pack: the folder itself, with the hidden files and Mac
// metadata a desktop adds.
TEST_F(PackInstall, AZippedPackFolderInstallsWithoutItsTopFolder) {
    auto const zip = kv::test::zip::findProgram("zip");
    if (!zip) GTEST_SKIP() << "zip is not on PATH: no archive of a pack folder is made";
    fs::path const source = temp / "source";
    // One repeated byte compresses well, so zip picks deflate over plain storage. Comparing the
    // whole text at the end then checks the unpacking as well as the file names.
    std::string const sound(100000, 'w');  // deflated by zip
    kv::test::writeFile(source / "Tones" / "pack.json", tonesJson);
    kv::test::writeFile(source / "Tones" / "modules" / "amp.json", ampJson);
    kv::test::writeFile(source / "Tones" / "irs" / "room.wav", sound);
    // This file and the next two must not be installed. The hidden ones are dropped at whatever
    // depth they sit, and `__MACOSX` is left out before the top folder is looked for; otherwise
    // there would be two top folders and the pack would not be recognised.
    kv::test::writeFile(source / "Tones" / ".DS_Store", "finder");
    kv::test::writeFile(source / "Tones" / "modules" / ".draft.json", "{}");
    kv::test::writeFile(source / "__MACOSX" / "Tones" / "._pack.json", "resource fork");
    fs::path const archive = temp / "tones.zip";
    // Changing into the source folder first keeps the entry names relative, as in
    // `Tones/pack.json`. A failed command ends the test here, since there would be no archive to
    // read.
    ASSERT_EQ(kv::test::zip::runCommand("cd '" + source.string() + "' && '" + zip->string() + "' -r -q '" +
                                            archive.string() + "' Tones __MACOSX",
                                        temp / "zip.log"),
              0);

    std::string const bytes = kv::test::readText(archive);
    kv::pack::Installed const result = install(kv::test::byteVector(bytes));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.info.id, "tones");
    // The archive says `Tones` but the id says `tones`, so this shows which of them names the
    // folder.
    EXPECT_EQ(result.folder, packs / "tones");
    EXPECT_FALSE(result.nativeRefused);
    // The whole tree is compared, so a hidden file that slipped through fails the test just as a
    // missing one does. Folders are listed with a slash at the end.
    EXPECT_EQ(treeOf(packs), (Names{"tones/", "tones/irs/", "tones/irs/room.wav", "tones/modules/",
                                    "tones/modules/amp.json", "tones/pack.json"}));
    EXPECT_EQ(kv::test::readText(packs / "tones" / "irs" / "room.wav"), sound);
    EXPECT_EQ(kv::test::readText(packs / "tones" / "modules" / "amp.json"), ampJson);
}

TEST_F(PackInstall, AFlatArchiveInstallsWithItsNamesUnchanged) {
    // With `pack.json` at the top there is no folder to strip, and `docs/` keeps its place. The
    // copy under `__MACOSX` is not JSON, so the install would fail if it were taken for the
    // header. `.git/config` is left out because of its folder, although its own name has no dot in
    // front.
    auto const archive = storedArchive({{"docs/", ""},
                                        {"docs/read me.txt", "hello"},
                                        {"pack.json", tonesJson},
                                        {"modules/amp.json", ampJson},
                                        {"__MACOSX/pack.json", "not json"},
                                        {"docs/.DS_Store", "finder"},
                                        {".git/config", "x"}});
    kv::pack::Installed const result = install(archive);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(treeOf(packs), (Names{"tones/", "tones/docs/", "tones/docs/read me.txt", "tones/modules/",
                                    "tones/modules/amp.json", "tones/pack.json"}));
    EXPECT_EQ(kv::test::readText(packs / "tones" / "docs" / "read me.txt"), "hello");
}

TEST_F(PackInstall, EntriesBecomePlainFilesWithoutTheirModes) {
    auto const zip = kv::test::zip::findProgram("zip");
    if (!zip) GTEST_SKIP() << "zip is not on PATH: no archive holding a link is made";
    fs::path const source = temp / "source";
    kv::test::writeFile(source / "pack.json", tonesJson);
    kv::test::writeFile(source / "tool.sh", "#!/bin/sh\n");
    // On Unix, zip records these permission bits with the entry, so the archive really asks for an
    // executable with set-user-id.
    fs::permissions(source / "tool.sh", fs::perms::all | fs::perms::set_uid);
    fs::create_symlink("/etc/passwd", source / "passwd");
    fs::path const archive = temp / "links.zip";
    // -y stores the link itself: an entry holding its target, marked as a link.
    ASSERT_EQ(kv::test::zip::runCommand("cd '" + source.string() + "' && '" + zip->string() + "' -q -y '" +
                                            archive.string() + "' pack.json tool.sh passwd",
                                        temp / "zip.log"),
              0);

    ASSERT_EQ(install(kv::test::byteVector(kv::test::readText(archive))).error, "");
    fs::path const installed = packs / "tones";
    EXPECT_EQ(treeOf(installed), (Names{"pack.json", "passwd", "tool.sh"}));
    // The text is the link's target, which is what the entry holds. Had the installer made a link,
    // this read would follow it and return the contents of the system's own file.
    EXPECT_EQ(kv::test::readText(installed / "passwd"), "/etc/passwd");
    // Neither the execute bits nor set-user-id may survive. Read and write bits are not compared.
    auto const mode = fs::status(installed / "tool.sh").permissions();
    EXPECT_EQ(mode & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec | fs::perms::set_uid),
              fs::perms::none);
}

// Each case must fail with its exact text and without the packs folder coming into being, so these
// checks all have to run before the installer creates any folder.
TEST_F(PackInstall, RefusesBeforeWritingAnything) {
    std::string const outside = ", which would land outside it";
    std::string const noPack = "the file is not a pack: it has no pack.json";
    // All 10001 entries are called `f`, yet the message expected is about the count, so counting
    // has to come before the search for repeated names.
    std::vector<kv::zip::StoredFile> tooMany(10001, kv::zip::StoredFile{"f", {}});
    // One `pack.json` and `f1` to `f9999` make exactly 10000 files. The header is empty, so the
    // complaint about its JSON shows that the count was accepted.
    std::vector<kv::zip::StoredFile> mostFiles{{"pack.json", {}}};
    for (int i = 1; i < 10000; ++i) mostFiles.push_back({"f" + std::to_string(i), {}});
    // Placed as the second `pack.json` behind a harmless one. If either copy were simply picked,
    // the header checked and the header installed could differ, so the repeated name itself is the
    // reason to refuse.
    std::string const nativeTones = packJsonText("tones", "1.0", R"(, "native": {"linux-x86_64": "x.so"})");
    std::string const twice = "the pack holds more than one file named ";
    std::string const control = ", whose name has a control character";
    // Starts as a stored entry and is turned into a deflated one, as method 8 is deflate in the
    // zip format. Deflate reads bits from the low end: 0xFF gives a final-block bit of 1 and then
    // the block type 11 in binary, which is reserved, hence the message about an unknown type.
    auto deflatedJunk = craftedEntry("pack.json", "{}");
    deflatedJunk.method = 8;
    deflatedJunk.payload = {std::byte{0xFF}};
    // `what` only labels a failure; the name quoted in `expected` is the full one from the
    // archive, top folder included, even where that folder would be stripped.
    struct Case {
        char const* what;
        std::vector<std::byte> archive;
        std::string expected;
    };
    // A top folder is stripped only when the entries share it: `a/pack.json` beside `b/x.txt`, or
    // after `x.txt`, is no pack. Names are all checked before the header is read, which is why
    // `a/./b` is reported although `pack.json` there is not JSON. The name with a zero byte is
    // given its length, 9 + 1 + 1 = 11, because a plain literal would end at the zero. Case is
    // compared for folders too, so `T/irs/a.wav` and `T/IRS/b.wav` clash on their folder.
    std::vector<Case> const cases{
        {"not a zip", kv::test::byteVector("pack.json"), "the file is not a pack: it is not a zip archive"},
        {"10001 entries", *kv::zip::writeStored(tooMany),
         "the file is not a pack: it holds more than 10000 files"},
        {"10000 files pass the count", *kv::zip::writeStored(mostFiles),
         "the pack's pack.json is not valid JSON"},
        {"nothing in it", storedArchive({}), noPack},
        {"only folders and hidden files", storedArchive({{"t/", ""}, {".pack.json", tonesJson}}), noPack},
        {"pack.json two folders deep", storedArchive({{"a/b/pack.json", tonesJson}}), noPack},
        {"two top folders", storedArchive({{"a/pack.json", tonesJson}, {"b/x.txt", "x"}}), noPack},
        {"a first file at the top", storedArchive({{"x.txt", "x"}, {"a/pack.json", tonesJson}}), noPack},
        {"only Mac metadata", storedArchive({{"__MACOSX/pack.json", tonesJson}}), noPack},
        {"../evil.txt", storedArchive({{"pack.json", tonesJson}, {"../evil.txt", "x"}}),
         "the pack holds a file named '../evil.txt'" + outside},
        {"a deeper ..", storedArchive({{"pack.json", tonesJson}, {"modules/../../evil.txt", "x"}}),
         "the pack holds a file named 'modules/../../evil.txt'" + outside},
        {".. below the top folder", storedArchive({{"T/pack.json", tonesJson}, {"T/../evil.txt", "x"}}),
         "the pack holds a file named 'T/../evil.txt'" + outside},
        {"a top folder named ..", storedArchive({{"../pack.json", tonesJson}}),
         "the pack holds a file named '../pack.json'" + outside},
        {"@x", storedArchive({{"pack.json", tonesJson}, {"@x", "x"}}),
         "the pack holds a file named '@x'" + outside},
        {"@x below the top folder", storedArchive({{"T/pack.json", tonesJson}, {"T/@x/y", "x"}}),
         "the pack holds a file named 'T/@x/y'" + outside},
        {"an absolute name", storedArchive({{"pack.json", tonesJson}, {"/tmp/evil", "x"}}),
         "the pack holds a file named '/tmp/evil'" + outside},
        {"a backslash", storedArchive({{"pack.json", tonesJson}, {"a\\..\\evil", "x"}}),
         "the pack holds a file named 'a\\..\\evil'" + outside},
        {"a doubled slash", storedArchive({{"pack.json", tonesJson}, {"a//b", "x"}}),
         "the pack holds a file named 'a//b'" + outside},
        {"a bad name after a good one is still checked first",
         storedArchive({{"pack.json", "not json"}, {"a/./b", "x"}}),
         "the pack holds a file named 'a/./b'" + outside},
        {"a second pack.json behind the first",
         storedArchive({{"pack.json", packJsonText("aaa")}, {"pack.json", nativeTones}}),
         twice + "'pack.json'"},
        {"a second pack.json in the top folder",
         storedArchive({{"T/pack.json", tonesJson}, {"T/x.so", "ELF"}, {"T/pack.json", nativeTones}}),
         twice + "'T/pack.json'"},
        {"any file twice",
         storedArchive({{"pack.json", tonesJson}, {"a.wav", "1"}, {"b.wav", "2"}, {"a.wav", "3"}}),
         twice + "'a.wav'"},
        {"a folder entry twice", storedArchive({{"pack.json", tonesJson}, {"d/", ""}, {"d/", ""}}),
         twice + "'d/'"},
        // The names the feed refuses: control bytes, quoted with escapes in the message,
        // and two names of one folder that only differ in case.
        {"a newline after pack.json", storedArchive({{"pack.json", tonesJson}, {"pack.json\n", "x"}}),
         "the pack holds a file named 'pack.json\\n'" + control},
        {"a carriage return", storedArchive({{"pack.json", tonesJson}, {"irs/a\rb.wav", "x"}}),
         "the pack holds a file named 'irs/a\\rb.wav'" + control},
        {"an escape", storedArchive({{"pack.json", tonesJson}, {"\x1b[2Jx.txt", "x"}}),
         "the pack holds a file named '\\x1b[2Jx.txt'" + control},
        {"a zero byte after pack.json",
         storedArchive({{"pack.json", tonesJson}, {std::string("pack.json\0x", 11), "x"}}),
         "the pack holds a file named 'pack.json\\0x'" + control},
        {"a control byte in the top folder", storedArchive({{"T\t/pack.json", tonesJson}}),
         "the pack holds a file named 'T\\t/pack.json'" + control},
        {"PACK.JSON beside pack.json", storedArchive({{"pack.json", tonesJson}, {"PACK.JSON", tonesJson}}),
         "the pack holds the names 'pack.json' and 'PACK.JSON', which differ only in case"},
        {"folders that differ only in case",
         storedArchive({{"T/pack.json", tonesJson}, {"T/irs/a.wav", "a"}, {"T/IRS/b.wav", "b"}}),
         "the pack holds the names 'T/irs' and 'T/IRS', which differ only in case"},
        {"pack.json with a comment", storedArchive({{"pack.json", "// c\n" + tonesJson}}),
         "the pack's pack.json is not valid JSON"},
        {"pack.json without a name", storedArchive({{"pack.json", R"({"id": "tones"})"}}),
         "the pack's pack.json needs 'name'"},
        {"a damaged pack.json", craftArchive({deflatedJunk}),
         "the pack is damaged: 'pack.json': a block has an unknown type"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.archive), c.expected);
        // Checked after each case, so the trace names the first one that created the folder.
        EXPECT_FALSE(fs::exists(packs));
    }
}

TEST_F(PackInstall, ChecksEachLimitAtItsBoundaryFromTheDirectory) {
    // Entries list sizes they do not hold: a size that passes the directory's checks
    // shows as damage once the file is read, a size that does not as the limit's message.
    std::string const damaged = "the pack is damaged: 'big.bin': it is damaged";
    // Four of these make 2 to the power 32, one more than 32 bits can hold. A total kept in 32
    // bits would wrap to 0 at the limit and to 1 just past it, so the case one byte over needs a
    // wider sum to be caught.
    std::uint32_t const gib = 1073741824;
    // Spaces after a JSON value are allowed, so the header stays valid while it grows to exactly
    // 262144 bytes, which is 256 times 1024.
    std::string const fullJson = tonesJson + std::string(262144 - tonesJson.size(), ' ');
    struct Case {
        char const* what;
        std::vector<kv::test::zip::CraftedEntry> entries;
        std::string expected;
    };
    // The third argument is the size the entry claims. In the case at 4 GiB, `d` gives up as many
    // bytes as `pack.json` takes, so the sum is exact: three full sizes, then 1073741824 - n and
    // n. `big.bin` comes first there because `b`, `c` and `d` lie about their sizes too, and the
    // first one read is the one named as damaged.
    std::vector<Case> const cases{
        {"a file of 1 GiB", {craftedEntry("pack.json", tonesJson), craftedEntry("big.bin", "x", gib)}, damaged},
        {"a file one byte larger",
         {craftedEntry("pack.json", tonesJson), craftedEntry("big.bin", "x", gib + 1)},
         "the pack's file 'big.bin' is larger than 1024 MB"},
        {"4 GiB in all",
         {craftedEntry("big.bin", "x", gib), craftedEntry("b", "x", gib), craftedEntry("c", "x", gib),
          craftedEntry("d", "x", gib - std::uint32_t(tonesJson.size())), craftedEntry("pack.json", tonesJson)},
         damaged},
        {"4 GiB and a byte",
         {craftedEntry("big.bin", "x", gib), craftedEntry("b", "x", gib), craftedEntry("c", "x", gib),
          craftedEntry("d", "x", gib + 1 - std::uint32_t(tonesJson.size())), craftedEntry("pack.json", tonesJson)},
         "the pack unpacks to more than 4 GB"},
        {"a pack.json of 256 KiB", {craftedEntry("pack.json", fullJson), craftedEntry("big.bin", "x", 2)}, damaged},
        {"a pack.json listed one byte larger", {craftedEntry("pack.json", fullJson, 262145)},
         "the pack's pack.json is too large"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(craftArchive(c.entries)), c.expected);
        // The packs folder itself may stay, since a damaged file is noticed only after staging has
        // begun. For that reason the test asks for an empty tree and not for a missing folder.
        EXPECT_EQ(treeOf(packs), Names{});  // the staging folder made for the damaged ones went again
    }
}

// The same archive is installed twice, and only the permission differs. The first answer has to
// carry enough for a caller to ask the user and then try again.
TEST_F(PackInstall, NativeCodeIsRefusedUnlessAllowed) {
    std::string const nativeJson = packJsonText("tones", "1.0", R"(, "native": {"linux-x86_64": "lib/libtones.so"})");
    auto const archive = storedArchive({{"pack.json", nativeJson}, {"lib/libtones.so", "ELF"}});

    kv::pack::Installed const refused = install(archive);
    EXPECT_TRUE(refused.nativeRefused);
    EXPECT_EQ(refused.error, kv::pack::nativeWarning("tones"));
    // Unlike other failures, this one returns the info, so a caller can tell which pack and which
    // libraries the question is about.
    EXPECT_EQ(refused.info.id, "tones");
    EXPECT_EQ(refused.info.native.at("linux-x86_64"), "lib/libtones.so");
    EXPECT_TRUE(refused.folder.empty());
    // The question is raised before anything is written, so saying no leaves nothing to clean up.
    EXPECT_FALSE(fs::exists(packs));

    kv::pack::Installed const allowed = install(archive, true);
    ASSERT_EQ(allowed.error, "");
    EXPECT_FALSE(allowed.nativeRefused);
    EXPECT_EQ(allowed.info.native.size(), 1u);
    EXPECT_EQ(treeOf(packs), (Names{"tones/", "tones/lib/", "tones/lib/libtones.so", "tones/pack.json"}));
}

namespace {
// Stands in for whatever makes the header as written differ from the one checked: writes
// `writtenHeader` in place of the plain one.
std::string const plainHeader = packJsonText("tones");
// Global because the replaced call is a plain function pointer, which cannot carry state. Set it
// before each install that uses `writeOtherHeader`.
std::string writtenHeader;
// Finds the header by its content, so the header has to arrive in a single write; other data goes
// through unchanged. It reports the size asked for and not the size written, because the two texts
// differ in length and the caller would otherwise see a short or overlong write.
long writeOtherHeader(int fd, void const* data, unsigned long size) {
    if (std::string_view(static_cast<char const*>(data), size) != plainHeader) return ::write(fd, data, size);
    return ::write(fd, writtenHeader.data(), writtenHeader.size()) < 0 ? -1 : long(size);
}
}  // namespace

TEST_F(PackInstall, TheHeaderAsWrittenIsCheckedAgain) {
    auto const archive = storedArchive({{"pack.json", plainHeader}, {"x.so", "ELF"}});
    // A copy of the real calls with only `write` swapped, so the staging folder, its files and its
    // removal are real.
    kv::detail::FileCalls calls = kv::detail::systemFileCalls();
    calls.write = &writeOtherHeader;

    // The staged copy is read back as a pack.
    writtenHeader = "[]";
    EXPECT_EQ(kv::pack::detail::install(archive, packs, {}, calls).error,
              "the pack's pack.json must hold an object");
    EXPECT_EQ(treeOf(packs), Names{});

    // Native code named only in the header as written is asked about all the same.
    writtenHeader = packJsonText("tones", "1.0", R"(, "native": {"linux-x86_64": "x.so"})");
    kv::pack::Installed const refused = kv::pack::detail::install(archive, packs, {}, calls);
    EXPECT_TRUE(refused.nativeRefused);
    EXPECT_EQ(refused.error, kv::pack::nativeWarning("tones"));
    EXPECT_EQ(refused.info.native.at("linux-x86_64"), "x.so");
    EXPECT_TRUE(refused.folder.empty());
    EXPECT_EQ(treeOf(packs), Names{});

    // With permission given, the info comes from the header as written: it lists one library,
    // while the header in the archive lists none.
    kv::pack::Installed const allowed =
        kv::pack::detail::install(archive, packs, {.allowNative = true}, calls);
    EXPECT_EQ(allowed.error, "");
    EXPECT_EQ(allowed.info.native.size(), 1u);
}

TEST_F(PackInstall, NeedsAPacksFolderItCanWriteTo) {
    auto const archive = storedArchive({{"pack.json", tonesJson}});
    // An empty path means there is no packs folder at all and has its own message, apart from a
    // folder that cannot be used.
    EXPECT_EQ(kv::pack::install(archive, {}, {}).error, "there is no packs folder here");

    // A plain file in the folder's place makes creating it fail. The text after the colon is left
    // open, so only the start is compared. The second install, in the streamed part, runs only
    // when the check fails, to show the full message.
    kv::test::writeFile(packs, "a file, not a folder");
    EXPECT_TRUE(install(archive).error.starts_with("the packs folder cannot be written to: ")) << install(archive).error;

    // None of these three folders exists yet, so the installer has to create the parents as well.
    fs::path const deeper = temp / "made" / "for" / "packs";
    kv::pack::Installed const result = kv::pack::install(archive, deeper, {});
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.folder, deeper / "tones");
}

TEST_F(PackInstall, FailuresWhileStagingLeaveNoStagingFolder) {
    struct Case {
        char const* what;
        std::vector<std::byte> archive;
        std::string expected;
    };
    // `a` and `a/b` are different names and pass the checks on names. Staging writes `a` as a
    // file, and then `a/b` needs a folder in the same place, so the failure comes with files
    // already on disk.
    std::vector<Case> const cases{
        {"a file where a folder must go", storedArchive({{"pack.json", tonesJson}, {"a", "x"}, {"a/b", "y"}}),
         "the pack's file 'a/b' could not be written"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.archive), c.expected);
        EXPECT_EQ(treeOf(packs), Names{});
    }
}

// Entry names may be any bytes; a message naming one is UTF-8, so that it can be logged
// and sent to the page as it is.
TEST_F(PackInstall, AMessageNamingAnEntryThatIsNotUtf8IsUtf8) {
    // The byte E9 would open a three-byte sequence in UTF-8, but a dot follows it, so it is not
    // valid there. The message shows EF BF BD instead, the replacement character U+FFFD, and keeps
    // the rest of the name.
    std::string const error = refusal(storedArchive({{"pack.json", tonesJson}, {"../Caf\xE9.txt", "x"}}));
    EXPECT_EQ(error, "the pack holds a file named '../Caf\xEF\xBF\xBD.txt', which would land outside it");
}
