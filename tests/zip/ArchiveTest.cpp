/*
 * Checks that the zip reader opens good archives, refuses bad ones with the right message, and
 * gives back the exact bytes. Most archives are crafted in memory, with one field of a small valid
 * entry changed at a time, so that a single rule decides the outcome. Opening reads the end record
 * and the directory; the local headers and the data are judged only when an entry is read, so
 * damage there must still let the archive open. The last test compares against archives made by
 * the zip program.
 */
#include "kv/zip/Archive.h"

#include <gtest/gtest.h>

#include <map>

#include "CraftedArchive.h"
#include "TempFolder.h"
#include "ZlibOracle.h"
#include "kv/zip/WriteStored.h"

using kv::test::zip::craftArchive;
using kv::test::zip::CraftedEntry;
using kv::test::zip::EndRecord;

namespace {

// The size and checksum given here are the true ones for "xyz", so the entry reads well until a
// test changes a field.
CraftedEntry storedXyz() {
    return {.name = "a", .payload = kv::test::byteVector("xyz"), .size = 3,
            .crc = kv::test::zip::zlibCrc(kv::test::bytesOf("xyz"))};
}

/// "opens with N entries", or the message.
std::string openResult(std::vector<std::byte> const& bytes) {
    // The marker shows that a successful open leaves the caller's message alone.
    std::string error = "untouched";
    auto const archive = kv::zip::Archive::open(bytes, error);
    if (!archive) return error;
    EXPECT_EQ(error, "untouched");
    return "opens with " + std::to_string(archive->entries.size()) + " entries";
}

// All the files are empty and share the name "f", so opening must accept repeated names. A count
// of zero gives an archive that is only an end record.
std::vector<std::byte> storedFiles(std::size_t count) {
    return *kv::zip::writeStored(std::vector<kv::zip::StoredFile>(count, kv::zip::StoredFile{"f", {}}));
}

}  // namespace

// These cases are all decided on opening. An end record takes 22 bytes at least, so 21 bytes can't
// hold one. Its comment length is a 16-bit field, so 65535 bytes is the longest comment, and it
// must be found that far from the end. The record with its comment must also reach exactly to the
// end of the data, which is why one byte more, after a short or a long comment, is refused.
TEST(ZipArchive, OpensOrRefusesByTheEndRecordAndDirectory) {
    auto const one = [](EndRecord const& end, CraftedEntry entry = storedXyz()) { return craftArchive({entry}, end); };
    auto withExtraByte = storedFiles(0);
    withExtraByte.push_back(std::byte{0});
    auto longComment = one({.comment = std::string(65535, 'c')});
    // Copied before the extra byte is added, so the two cases differ by that byte alone.
    auto tooLongComment = longComment;
    tooLongComment.push_back(std::byte{'c'});
    // The entry's local part is 34 bytes, its directory header 47: the end record is at 81.
    struct Case { char const* what; std::vector<std::byte> bytes; std::string expected; };
    // The directory starts at 34 and must end by 81. A size of 48 ends it at 82, and an offset of
    // 82 starts it past the record. A size of 0xFFFFFFF0 added to 34 would wrap to 18 in 32 bits
    // and look fine, so the sum needs more room. With size 46 the fixed part of the header fits
    // but the one-byte name does not; at offset 35 the same size ends at 81, but the signature is
    // missed. Fields holding 0xFFFF or 0xFFFFFFFF are the zip64 marks and get their own message.
    // Exactly 10000 files are allowed.
    std::vector<Case> const cases{
        {"21 bytes", std::vector<std::byte>(21), "it is not a zip archive"},
        {"no end record", kv::test::byteVector(std::string(100, 'x')), "it is not a zip archive"},
        {"a byte after the end record", withExtraByte, "it is not a zip archive"},
        {"a 65535-byte comment", longComment, "opens with 1 entries"},
        {"a byte after a 65535-byte comment", tooLongComment, "it is not a zip archive"},
        {"disk 1", one({.disk = 1}), "archives in several parts are not supported"},
        {"directory on disk 1", one({.directoryDisk = 1}), "archives in several parts are not supported"},
        {"entry counts differ", one({.onDisk = 0}), "archives in several parts are not supported"},
        {"0xFFFF entries", one({.onDisk = 0xFFFF, .total = 0xFFFF}), "zip64 archives are not supported"},
        {"directory at 0xFFFFFFFF", one({.directoryOffset = 0xFFFFFFFF}), "zip64 archives are not supported"},
        {"directory after the end record", one({.directoryOffset = 82}), "its directory is damaged"},
        {"directory one byte into the end record", one({.directorySize = 48}), "its directory is damaged"},
        {"directory size that wraps 32 bits", one({.directorySize = 0xFFFFFFF0}), "its directory is damaged"},
        {"more entries than headers", one({.onDisk = 2, .total = 2}), "its directory is damaged"},
        {"header starting off its signature", one({.directorySize = 46, .directoryOffset = 35}), "its directory is damaged"},
        {"name past the directory's end", one({.directorySize = 46}), "its directory is damaged"},
        {"packed size 0xFFFFFFFF", one({}, [] { auto e = storedXyz(); e.compressedSize = 0xFFFFFFFF; return e; }()),
         "zip64 archives are not supported"},
        {"size 0xFFFFFFFF", one({}, [] { auto e = storedXyz(); e.size = 0xFFFFFFFF; return e; }()),
         "zip64 archives are not supported"},
        {"header at 0xFFFFFFFF", one({}, [] { auto e = storedXyz(); e.headerOffset = 0xFFFFFFFF; return e; }()),
         "zip64 archives are not supported"},
        {"10000 files", storedFiles(10000), "opens with 10000 entries"},
        {"10001 files", storedFiles(10001), "it holds more than 10000 files"},
        {"no files", storedFiles(0), "opens with 0 entries"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(openResult(c.bytes), c.expected);
    }
}

// These archives all open, and the fault, if there is one, shows only when the entry is read. The
// caller's limit is compared with the listed size, and the data must then match that size and the
// checksum.
TEST(ZipArchive, ReadsEntriesOnlyWhenEverySizeAndCheckFits) {
    // The text is 46 bytes long, so the limit one below it is 45.
    auto const text = kv::test::byteVector("hello hello hello, said the amp to the cabinet");
    auto const textSize = std::uint32_t(text.size());
    auto const textCrc = kv::test::zip::zlibCrc(text);
    auto const packed = kv::test::zip::rawDeflate(text, 9);
    // Eight mebibytes of zeros pack into very little, which makes the entry that claims to be 1000
    // bytes.
    std::vector<std::byte> const zeros(8u << 20);
    CraftedEntry const deflated{.name = "d.txt", .payload = packed, .size = textSize, .crc = textCrc, .method = 8};
    // Takes the entry by value, so each case changes its own copy and the shared entries stay
    // good.
    auto const with = [](CraftedEntry entry, auto change) {
        change(entry);
        return entry;
    };
    auto const patchedLocalNameLength = [] {
        auto bytes = craftArchive({storedXyz()});
        // Bytes 26 and 27 of a local header hold the length of the name. Set to 65535, it runs far
        // past the 103 bytes of this archive, while the directory still has the right length and
        // opens.
        bytes[26] = bytes[27] = std::byte{0xFF};
        return bytes;
    }();

    struct Case {
        char const* what;
        std::vector<std::byte> archive;
        std::uint64_t limit;
        std::string expected;  // the content, or "error: " + the message
    };
    std::string const xyz = "xyz";
    std::string const hello(reinterpret_cast<char const*>(text.data()), text.size());
    // Limits are chosen so that the tested rule decides. The entry listed one byte too long gets a
    // limit of 47, so it fails for coming up short; the one listed one byte too short keeps 46 and
    // fails for inflating past its size. The bomb's limit of 1 GiB would let its zeros through, so
    // only the listed 1000 stops them. The byte 0x07 marks a last block of type 3, which deflate
    // does not define. A header offset of 34 meets the directory's signature instead of a local
    // one, and at 80 only 23 bytes are left of the 30 a local header needs.
    std::vector<Case> const cases{
        {"stored at its limit", craftArchive({storedXyz()}), 3, xyz},
        {"stored above the limit", craftArchive({storedXyz()}), 2, "error: 'a': it is larger than 2 bytes"},
        {"deflated at its limit", craftArchive({deflated}), textSize, hello},
        {"deflated above the limit", craftArchive({deflated}), textSize - 1,
         "error: 'd.txt': it is larger than " + std::to_string(textSize - 1) + " bytes"},
        {"sizes in a data descriptor", craftArchive({with(deflated, [](auto& e) { e.flags = 0x0808; })}), textSize, hello},
        {"encrypted", craftArchive({with(storedXyz(), [](auto& e) { e.flags = 1; })}), 3,
         "error: 'a': encrypted files are not supported"},
        {"bzip2", craftArchive({with(storedXyz(), [](auto& e) { e.method = 12; })}), 3,
         "error: 'a': it is packed in a way that is not supported"},
        {"bad CRC", craftArchive({with(storedXyz(), [](auto& e) { e.crc ^= 1; })}), 3, "error: 'a': it is damaged"},
        {"deflated with a bad CRC", craftArchive({with(deflated, [](auto& e) { e.crc ^= 1; })}), textSize,
         "error: 'd.txt': it is damaged"},
        {"stored sizes differ", craftArchive({with(storedXyz(), [](auto& e) { e.compressedSize = 2; })}), 3,
         "error: 'a': it is damaged"},
        {"inflates short of its size", craftArchive({with(deflated, [](auto& e) { ++e.size; })}), textSize + 1,
         "error: 'd.txt': it is damaged"},
        {"inflates past its size", craftArchive({with(deflated, [](auto& e) { --e.size; })}), textSize,
         "error: 'd.txt': it inflates to more than it should"},
        {"a bomb listed small", craftArchive({{.name = "bomb", .payload = kv::test::zip::rawDeflate(zeros, 9),
                                               .size = 1000, .crc = 0, .method = 8}}),
         1u << 30, "error: 'bomb': it inflates to more than it should"},
        {"damaged deflate data", craftArchive({with(deflated, [](auto& e) { e.payload = {std::byte{0x07}}; })}),
         textSize, "error: 'd.txt': a block has an unknown type"},
        {"local header far past the end",
         craftArchive({with(storedXyz(), [](auto& e) { e.headerOffset = 0xFFFFFF00; })}), 3, "error: 'a': it is damaged"},
        {"local header on the directory",
         craftArchive({with(storedXyz(), [](auto& e) { e.headerOffset = 34; })}), 3, "error: 'a': it is damaged"},
        {"local header cut by the end", craftArchive({with(storedXyz(), [](auto& e) { e.headerOffset = 80; })}), 3,
         "error: 'a': it is damaged"},
        {"local name running past the end", patchedLocalNameLength, 3, "error: 'a': it is damaged"},
        {"data running past the end",
         craftArchive({with(deflated, [](auto& e) { e.compressedSize = 0xFFFFFFF0; })}), textSize,
         "error: 'd.txt': it is damaged"},
        {"a folder", craftArchive({{.name = "folder/"}}), 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto const archive = kv::zip::Archive::open(c.archive, error);
        // Opening must succeed even for the damaged entries, or the case would not test reading.
        ASSERT_TRUE(archive.has_value()) << error;
        ASSERT_EQ(archive->entries.size(), 1u);
        // Set again so that a successful read can be seen to leave it alone.
        error = "untouched";
        auto const content = archive->read(archive->entries[0], c.limit, error);
        if (content) {
            EXPECT_EQ(error, "untouched");
            EXPECT_EQ(std::string(reinterpret_cast<char const*>(content->data()), content->size()), c.expected);
        } else {
            // The prefix keeps a message from passing for content: a case that expects content
            // fails here if the read is refused.
            EXPECT_EQ("error: " + error, c.expected);
        }
    }
}

TEST(ZipArchive, ListsTheDirectoryAsStored) {
    // The folder entry carries a method and flags that mean nothing for it, to show that they are
    // reported as stored.
    auto const bytes = craftArchive({storedXyz(), {.name = "folder/", .method = 8, .flags = 0x0800},
                                     {.name = "folder/b", .payload = {}, .size = 0, .crc = 0, .method = 8}});
    std::string error;
    auto const archive = kv::zip::Archive::open(bytes, error);
    ASSERT_TRUE(archive.has_value()) << error;
    ASSERT_EQ(archive->entries.size(), 3u);
    auto const& a = archive->entries[0];
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.crc, kv::test::zip::zlibCrc(kv::test::bytesOf("xyz")));
    EXPECT_EQ(a.size, 3u);
    EXPECT_EQ(a.compressedSize, 3u);
    EXPECT_EQ(a.headerOffset, 0u);
    EXPECT_FALSE(a.directory);
    auto const& folder = archive->entries[1];
    EXPECT_EQ(folder.name, "folder/");
    EXPECT_EQ(folder.method, 8);
    EXPECT_EQ(folder.flags, 0x0800);
    // The first entry takes 30 bytes of local header, 1 of name and 3 of data, so the second
    // starts at 34.
    EXPECT_EQ(folder.headerOffset, 34u);
    EXPECT_TRUE(folder.directory);
    // Only a name that ends in a slash is a folder; "folder/b" merely lies in one, even though it
    // is empty.
    EXPECT_FALSE(archive->entries[2].directory);
    // The archive looks at the caller's bytes and does not copy them, so they must outlive it.
    EXPECT_EQ(archive->data.data(), bytes.data());
}

namespace {

/// The files of a folder by their names relative to it, "/" between folders.
std::map<std::string, std::vector<std::byte>> filesIn(std::filesystem::path const& root) {
    std::map<std::string, std::vector<std::byte>> files;
    for (auto const& item : std::filesystem::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        // Relative names with "/" between the parts have the same form as the names in an archive,
        // so the two maps can be compared directly.
        files[item.path().lexically_relative(root).generic_string()] = kv::test::byteVector(kv::test::readText(item.path()));
    }
    return files;
}

// Adds to the caller's count of deflated entries, which must therefore start at zero. Folder
// entries are neither read nor counted, and a failed read is reported and leaves its name out of
// the map.
std::map<std::string, std::vector<std::byte>> readAll(std::vector<std::byte> const& bytes, int* deflatedCount) {
    std::string error;
    auto const archive = kv::zip::Archive::open(bytes, error);
    EXPECT_TRUE(archive.has_value()) << error;
    std::map<std::string, std::vector<std::byte>> files;
    if (!archive) return files;
    for (auto const& entry : archive->entries) {
        if (entry.directory) continue;
        // The entry's own size is the limit, the smallest that lets a sound entry through.
        auto const content = archive->read(entry, entry.size, error);
        EXPECT_TRUE(content.has_value()) << error;
        if (content) files[entry.name] = *content;
        if (entry.method == 8) ++*deflatedCount;
    }
    return files;
}

}  // namespace

TEST(ZipArchive, ReadsArchivesMadeByZipByteForByte) {
    auto const zip = kv::test::zip::findProgram("zip");
    if (!zip) GTEST_SKIP() << "zip is not on PATH: no archives made by another writer are read";
    kv::test::TempFolder temp;
    auto const source = temp / "pack";
    kv::test::writeFile(source / "pack.json", "{\"id\": \"test.pack\", \"name\": \"Test\"}\n");
    // The files differ in how well they pack: text, random bytes, long repeats and an empty file,
    // so that both stored and deflated entries can come up.
    kv::test::writeFile(source / "modules" / "text.json", kv::test::zip::textLike(300'000));
    kv::test::writeFile(source / "assets" / "random.bin", kv::test::zip::randomBytes(100'000));
    kv::test::writeFile(source / "assets" / "repeat.bin", kv::test::zip::repetitive(1'000'000));
    kv::test::writeFile(source / "empty.txt", "");
    auto const expected = filesIn(source);

    // Level 0 only stores; the others deflate at different efforts, which gives the inflater
    // differently built streams of the same content.
    for (std::string const level : {"-0", "-1", "-6", "-9"}) {
        SCOPED_TRACE("zip " + level);
        auto const archive = temp / ("pack" + level + ".zip");
        // Run from inside the source folder, so the names in the archive are relative to it, as
        // they are in the expected map.
        int const status = kv::test::zip::runCommand("cd '" + source.string() + "' && '" + zip->string() + "' -q -r -X " +
                                                         level + " '" + archive.string() + "' .",
                                                     temp / "log.txt");
        ASSERT_EQ(status, 0) << kv::test::readText(temp / "log.txt");
        int deflated = 0;
        auto const files = readAll(kv::test::byteVector(kv::test::readText(archive)), &deflated);
        EXPECT_TRUE(files == expected);
        // Without this the test could pass on stored entries alone and never inflate anything.
        if (level != "-0") {
            EXPECT_GE(deflated, 3);
        }
    }

    // Written to a pipe, zip cannot go back to fill in sizes: they follow the data in a
    // descriptor, and only the directory holds them.
    auto const streamed = temp / "streamed.zip";
    ASSERT_EQ(kv::test::zip::runCommand("cd '" + source.string() + "' && '" + zip->string() +
                                            "' -q -X - modules/text.json | cat > '" + streamed.string() + "'",
                                        temp / "log.txt"),
              0);
    auto const bytes = kv::test::byteVector(kv::test::readText(streamed));
    std::string error;
    auto const archive = kv::zip::Archive::open(bytes, error);
    ASSERT_TRUE(archive.has_value()) << error;
    ASSERT_EQ(archive->entries.size(), 1u);
    // Bit 3 says that the sizes and checksum follow the data. If it were not set, the archive
    // would not be the kind this part is meant to read.
    EXPECT_NE(archive->entries[0].flags & 0x0008, 0);
    // The limit of 1048576 bytes is well above the 300000 of the text, so it plays no part here.
    auto const content = archive->read(archive->entries[0], 1u << 20, error);
    ASSERT_TRUE(content.has_value()) << error;
    EXPECT_TRUE(*content == expected.at("modules/text.json"));
}
