/*
 * Checks the writer of uncompressed zip archives in three ways: against bytes laid out by hand, by
 * reading archives back with the project's own reader, and with the unzip command where it is
 * installed. The limits on names and entry counts are tested from both sides. The unzip check
 * comes last in each test that uses it, because it may mark the test as skipped.
 */
#include "kv/zip/WriteStored.h"

#include <gtest/gtest.h>

#include "CraftedArchive.h"
#include "TempFolder.h"
#include "ZlibOracle.h"
#include "kv/zip/Archive.h"

using kv::zip::StoredFile;

namespace {

void expectUnzipAccepts(std::vector<std::byte> const& archive, bool empty) {
    auto const unzip = kv::test::zip::findProgram("unzip");
    // GTEST_SKIP returns from this helper only, and the calling test goes on. It also marks that
    // test as skipped, even though its other checks have run.
    if (!unzip) GTEST_SKIP() << "unzip is not on PATH: the archive is not checked by it";
    kv::test::TempFolder folder;
    kv::test::writeFile(folder / "test.zip", archive);
    int const status = kv::test::zip::runCommand("'" + unzip->string() + "' -t '" + (folder / "test.zip").string() + "'",
                                                 folder / "log.txt");
    auto const log = kv::test::readText(folder / "log.txt");
    if (empty) {
        // unzip warns about an archive with no files (status 1) but finds nothing wrong in it.
        EXPECT_TRUE(status == 0 || (status == 1 && log.find("zipfile is empty") != std::string::npos)) << log;
    } else {
        EXPECT_EQ(status, 0) << log;
        EXPECT_NE(log.find("No errors detected"), std::string::npos) << log;
    }
}

}  // namespace

TEST(WriteStored, WritesOneFileByteForByte) {
    std::vector<StoredFile> const files{{"a", kv::test::byteVector("xyz")}};
    auto const archive = kv::zip::writeStored(files);
    ASSERT_TRUE(archive.has_value());

    // The checksum comes from zlib, so an error in the project's own CRC code cannot hide in the
    // expected bytes.
    std::uint32_t const crc = kv::test::zip::zlibCrc(kv::test::bytesOf("xyz"));
    std::vector<std::byte> expected;
    using kv::test::zip::putFields;
    putFields(expected, {{0x04034B50, 4}, {20, 2}, {0x0800, 2}, {0, 2}, {0, 2}, {0x21, 2}, {crc, 4}, {3, 4}, {3, 4},
                         {1, 2}, {0, 2}});
    kv::test::zip::putText(expected, "axyz");
    ASSERT_EQ(expected.size(), 34u);  // the local header and the data
    // The directory entry has 46 fixed bytes and a 1-byte name, 47 in all. Its last field is the
    // local header's offset, 0 for the first file. With the 22-byte end record the archive has 34
    // + 47 + 22 = 103 bytes.
    putFields(expected, {{0x02014B50, 4}, {20, 2}, {20, 2}, {0x0800, 2}, {0, 2}, {0, 2}, {0x21, 2}, {crc, 4}, {3, 4},
                         {3, 4}, {1, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 4}, {0, 4}});
    kv::test::zip::putText(expected, "a");
    // The end record: one entry, a directory of 47 bytes at 34.
    putFields(expected, {{0x06054B50, 4}, {0, 2}, {0, 2}, {1, 2}, {1, 2}, {47, 4}, {34, 4}, {0, 2}});
    ASSERT_EQ(expected.size(), 103u);

    EXPECT_TRUE(*archive == expected);
    expectUnzipAccepts(*archive, false);
}

TEST(WriteStored, WritesAnEmptyArchiveAsAnEndRecord) {
    auto const archive = kv::zip::writeStored({});
    ASSERT_TRUE(archive.has_value());
    std::vector<std::byte> expected;
    kv::test::zip::putLe(expected, 0x06054B50, 4);
    // Fills the 18 bytes after the signature with zeros: no entries, an empty directory at offset
    // 0 and no comment.
    expected.resize(22);
    EXPECT_TRUE(*archive == expected);
    std::string error;
    auto const opened = kv::zip::Archive::open(*archive, error);
    ASSERT_TRUE(opened.has_value()) << error;
    EXPECT_TRUE(opened->entries.empty());
    expectUnzipAccepts(*archive, true);
}

TEST(WriteStored, ReadsBackWhatItWrote) {
    // Covers a folder, an empty file, a size that needs more than 16 bits and a name outside
    // ASCII. That name is split because the b and e of "ber" would be read as part of the hex
    // escape.
    std::vector<StoredFile> const files{{"pack.json", kv::test::byteVector("{\"id\": \"x\"}")},
                                        {"folder/", {}},
                                        {"folder/empty.bin", {}},
                                        {"folder/random.bin", kv::test::zip::randomBytes(70'000)},
                                        {"\xC3\x9C" "ber.txt", kv::test::byteVector("umlaut")}};
    auto const archive = kv::zip::writeStored(files);
    ASSERT_TRUE(archive.has_value());
    std::string error;
    auto const opened = kv::zip::Archive::open(*archive, error);
    ASSERT_TRUE(opened.has_value()) << error;
    // Must stop the test on a mismatch, since the loop uses the same index for both lists.
    ASSERT_EQ(opened->entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto const& entry = opened->entries[i];
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.name, files[i].name);
        EXPECT_EQ(entry.directory, files[i].name.back() == '/');
        auto const content = opened->read(entry, files[i].data.size(), error);
        ASSERT_TRUE(content.has_value()) << error;
        EXPECT_TRUE(*content == files[i].data);
    }
    expectUnzipAccepts(*archive, false);
}

// Name length and entry count both stop at 65534, one less than a 16-bit field can hold; 65535 is
// refused.
TEST(WriteStored, RefusesWhatTheFormatCannotHold) {
    EXPECT_FALSE(kv::zip::writeStored(std::vector<StoredFile>{{"", {}}}).has_value());
    EXPECT_FALSE(kv::zip::writeStored(std::vector<StoredFile>{{std::string(65535, 'n'), {}}}).has_value());
    EXPECT_TRUE(kv::zip::writeStored(std::vector<StoredFile>{{std::string(65534, 'n'), {}}}).has_value());
    // All entries share one name, so this also shows that the writer accepts duplicates.
    std::vector<StoredFile> many(65535, StoredFile{"f", {}});
    EXPECT_FALSE(kv::zip::writeStored(many).has_value());
    many.pop_back();
    EXPECT_TRUE(kv::zip::writeStored(many).has_value());
}
