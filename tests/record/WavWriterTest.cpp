/*
 * Checks a WAV writer by comparing whole files with bytes assembled here by hand, so the expected
 * layout never comes from the writer itself. A helper builds the 44 header bytes and the tests
 * append the samples they expect, in file order. The fixture is built anew for every test and
 * supplies the path and the error string. The last tests hand the writer their own write and close
 * functions, steered by namespace variables that have to be set before the calls they are meant to
 * affect.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "TempFolder.h"
#include "kv/record/WavWriter.h"

namespace {

namespace fs = std::filesystem;
using kv::record::WavWriter;
using Spans = std::vector<std::span<float const>>;

/// Bytes as a WAV file holds them, built field by field for the expected files.
struct Bytes {
    std::vector<std::uint8_t> data;
    // The parameter is an array of exactly five chars, so a tag that is not four characters long
    // does not compile.
    Bytes& tag(char const (&text)[5]) {
        for (int i = 0; i < 4; ++i) data.push_back(std::uint8_t(text[i]));  // without its NUL
        return *this;
    }
    // Writes the low byte first and drops whatever lies above 16 bits: 0x1234 becomes 34 12.
    Bytes& u16(std::uint32_t value) {
        data.push_back(std::uint8_t(value));
        data.push_back(std::uint8_t(value >> 8));
        return *this;
    }
    // Low half first, so 44100 (0xAC44) becomes 44 AC 00 00.
    Bytes& u32(std::uint32_t value) { return u16(value & 0xFFFF).u16(value >> 16); }
    // Stores the bit pattern, not a converted number: 0.5f is 0x3F000000 and becomes 00 00 00 3F.
    Bytes& f32(float value) { return u32(std::bit_cast<std::uint32_t>(value)); }
};

// The first size counts what follows its own field, hence 36 header bytes plus the data. Format 3
// is IEEE float, at 4 bytes a sample: 2 channels at 48000 Hz give 8 bytes a frame and 384000 bytes
// a second. It returns by value, so that tests can chain samples straight onto the result.
Bytes header(std::uint32_t channels, std::uint32_t rate, std::uint32_t dataBytes) {
    Bytes bytes;
    bytes.tag("RIFF").u32(36 + dataBytes).tag("WAVE").tag("fmt ").u32(16).u16(3).u16(channels);
    bytes.u32(rate).u32(rate * channels * 4).u16(channels * 4).u16(32).tag("data").u32(dataBytes);
    return bytes;
}

std::vector<std::uint8_t> fileBytes(fs::path const& path) {
    std::string const text = kv::test::readText(path);
    return {text.begin(), text.end()};
}

// Reads four bytes, lowest first, without a bounds check. The top byte is cast before its shift so
// that a value of 128 or more does not land in the sign bit of an int.
std::uint32_t u32At(std::vector<std::uint8_t> const& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t(bytes[at + 3]) << 24;
}

class WavWriting : public testing::Test {
protected:
    kv::test::TempFolder temp;
    // Has to stay below temp: members are initialised in the order of declaration, and this path
    // is built from it.
    fs::path const file = temp / "di.wav";
    std::string error;
};

TEST_F(WavWriting, OpenedAndClosedIsAnEmptyFile) {
    WavWriter writer;
    ASSERT_TRUE(writer.open(file, 2, 48000.0, error)) << error;
    EXPECT_TRUE(writer.close());
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(fileBytes(file), header(2, 48000, 0).data);
    EXPECT_TRUE(writer.close());  // nothing open
}

TEST_F(WavWriting, InterleavesTheSpansWithSilenceAndPadding) {
    std::vector<float> const first{0.5f, -1.0f, 0.25f};
    std::vector<float> const shortOne{0.75f};
    std::vector<float> const longOne{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    // The first span sets the number of frames, 3 in each case, and the other spans are padded or
    // cut to it. In the first case the frames are therefore 0.5 0.75 0, then -1 0 0, then 0.25 0
    // 0.
    struct Case {
        char const* what;
        unsigned channels;
        Spans spans;
        Bytes samples;
    } const cases[] = {
        {"a missing channel is silence, a short span padded", 3, {first, shortOne},
         Bytes().f32(0.5f).f32(0.75f).f32(0).f32(-1.0f).f32(0).f32(0).f32(0.25f).f32(0).f32(0)},
        {"a long span is cut, a span past the channels ignored", 2, {first, longOne, first},
         Bytes().f32(0.5f).f32(1.0f).f32(-1.0f).f32(2.0f).f32(0.25f).f32(3.0f)},
        {"no channels are written as one", 0, {first, longOne}, Bytes().f32(0.5f).f32(-1.0f).f32(0.25f)},
    };
    // Every case opens the same path, so this also shows that open replaces the old content: the
    // first case leaves 44 + 36 = 80 bytes and the second has only 68.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        WavWriter writer;
        ASSERT_TRUE(writer.open(file, c.channels, 44100.0, error)) << error;
        ASSERT_TRUE(writer.write(c.spans));
        EXPECT_EQ(writer.frames(), 3u);
        EXPECT_TRUE(writer.write(Spans{std::span<float const>{}}));  // a block of no frames
        EXPECT_TRUE(writer.close());
        // Zero channels are expected in the header as one, which makes 3 * 1 * 4 = 12 data bytes.
        std::uint32_t const channels = std::max(c.channels, 1u);
        Bytes expected = header(channels, 44100, 3 * channels * 4);
        expected.data.insert(expected.data.end(), c.samples.data.begin(), c.samples.data.end());
        EXPECT_EQ(fileBytes(file), expected.data);
    }
}

TEST_F(WavWriting, TheRateIsRoundedHalvesUp) {
    struct Case {
        double rate;
        // The 0.5 case tells rounding up from rounding to the nearest even number, which would
        // give 0.
        std::uint32_t written;
    } const cases[] = {{44100.4, 44100}, {44100.5, 44101}, {48000.0, 48000}, {0.5, 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rate);
        WavWriter writer;
        ASSERT_TRUE(writer.open(file, 1, c.rate, error)) << error;
        ASSERT_TRUE(writer.close());
        EXPECT_EQ(fileBytes(file), header(1, c.written, 0).data);
    }
}

TEST_F(WavWriting, AnEmptySpanListIsRefused) {
    WavWriter writer;
    ASSERT_TRUE(writer.open(file, 2, 48000.0, error)) << error;
    EXPECT_FALSE(writer.write(Spans{}));
    std::vector<float> const samples{1.0f};
    // Never opened, so even a valid list of spans is refused.
    WavWriter closed;
    EXPECT_FALSE(closed.write(Spans{samples}));
}

TEST_F(WavWriting, FullTurnsTrueAtTheSizeLimitAndWriteRefusesTheSameBlock) {
    // With 2 channels the data limit of 2^32 - 64 bytes is 536870904 frames.
    WavWriter writer;
    ASSERT_TRUE(writer.open(file, 2, 48000.0, error)) << error;
    // The argument is the number of frames to come, added to those already written; reaching the
    // limit exactly counts as full. Once three frames are in the file, the turning point moves
    // down by three, to 536870901.
    EXPECT_FALSE(writer.full(536870903));
    EXPECT_TRUE(writer.full(536870904));
    std::vector<float> const three{0.1f, 0.2f, 0.3f};
    ASSERT_TRUE(writer.write(Spans{three, three}));
    EXPECT_FALSE(writer.full(536870900));
    EXPECT_TRUE(writer.full(536870901));
    // Added to the three frames written, this value would wrap round to 2 in 64 bits, and the
    // answer must still be true.
    EXPECT_TRUE(writer.full(~std::uint64_t{0}));

    // A block just past the limit, backed by address space only: it must be refused
    // before a sample is read.
    std::size_t const frames = 536870901;
    void* const memory = ::mmap(nullptr, frames * sizeof(float), PROT_READ,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    std::span<float const> const huge(static_cast<float const*>(memory), frames);
    // One span is enough to reach the limit, because its length alone sets the frame count: 3 +
    // 536870901 = 536870904.
    EXPECT_FALSE(writer.write(Spans{huge}));
    ::munmap(memory, frames * sizeof(float));
    EXPECT_EQ(writer.frames(), 3u);
    EXPECT_TRUE(writer.write(Spans{three}));  // refusing the size is no failure of the file
    EXPECT_TRUE(writer.close());
    // Two accepted blocks of 3 frames, at 8 bytes a frame; the refused block has left nothing
    // behind.
    EXPECT_EQ(fs::file_size(file), 44u + 6 * 8);
}

TEST_F(WavWriting, TheSizesAreRewrittenWhileTheFileStaysOpen) {
    WavWriter writer;
    ASSERT_TRUE(writer.open(file, 2, 48000.0, error)) << error;
    std::vector<float> const two{0.5f, -0.5f};
    ASSERT_TRUE(writer.write(Spans{two, two}));
    ASSERT_TRUE(writer.updateHeader());
    // What a crash now would leave: the header covers the frames written.
    auto bytes = fileBytes(file);
    EXPECT_EQ(bytes.size(), 44u + 16);
    // Offset 4 holds the size of everything after the first 8 bytes, offset 40 the size of the
    // sample data: 2 frames of 2 channels at 4 bytes are 16.
    EXPECT_EQ(u32At(bytes, 4), 36u + 16);
    EXPECT_EQ(u32At(bytes, 40), 16u);

    // Patching the header must not move the place where samples go: this block has to follow the
    // first 16 data bytes.
    ASSERT_TRUE(writer.write(Spans{two, two}));
    ASSERT_TRUE(writer.close());
    bytes = fileBytes(file);
    EXPECT_EQ(bytes.size(), 44u + 32);
    EXPECT_EQ(u32At(bytes, 40), 32u);
    Bytes expected = header(2, 48000, 32);
    for (int block = 0; block < 2; ++block) expected.f32(0.5f).f32(0.5f).f32(-0.5f).f32(-0.5f);
    EXPECT_EQ(bytes, expected.data);
    EXPECT_FALSE(writer.updateHeader());  // nothing open
}

TEST_F(WavWriting, ReopeningAndDestructionPatchTheOldFile) {
    std::vector<float> const one{0.5f};
    fs::path const second = temp / "processed.wav";
    {
        WavWriter writer;
        ASSERT_TRUE(writer.open(file, 1, 48000.0, error)) << error;
        ASSERT_TRUE(writer.write(Spans{one}));
        // Opening a second file finishes the first, whose sizes are already right below, and
        // starts the frame count again.
        ASSERT_TRUE(writer.open(second, 1, 48000.0, error)) << error;
        EXPECT_EQ(writer.frames(), 0u);
        EXPECT_EQ(fileBytes(file), header(1, 48000, 4).f32(0.5f).data);
        ASSERT_TRUE(writer.write(Spans{one}));
        ASSERT_TRUE(writer.write(Spans{one}));
    }
    // Nobody called close on this file; leaving the scope above brought its data size to 8.
    EXPECT_EQ(fileBytes(second), header(1, 48000, 8).f32(0.5f).f32(0.5f).data);
}

TEST_F(WavWriting, AFileThatCannotBeCreatedIsReported) {
    WavWriter writer;
    // The parent folder does not exist, and open reports that instead of creating it.
    fs::path const nowhere = temp / "missing" / "di.wav";
    EXPECT_FALSE(writer.open(nowhere, 1, 48000.0, error));
    EXPECT_EQ(error, "could not write " + nowhere.string());
    std::vector<float> const one{0.5f};
    EXPECT_FALSE(writer.write(Spans{one}));
}

TEST_F(WavWriting, AFullDeviceFailsEveryWrite) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
    WavWriter writer;
    // Every write to this device fails for lack of space, so open itself must already write
    // something to notice it.
    EXPECT_FALSE(writer.open("/dev/full", 1, 48000.0, error));
    std::vector<float> const one{0.5f};
    EXPECT_FALSE(writer.write(Spans{one}));
    EXPECT_EQ(writer.frames(), 0u);
    // Closing with nothing open returns true in the first test, so here the writer still remembers
    // its failure.
    EXPECT_FALSE(writer.close());
}

// A disk that refuses to let the file grow past `end` bytes, and one that refuses the
// header once the file is open; rewriting bytes inside the file works on the first.
namespace failingDisk {
long long end = 0;
bool refuseHeader = false;
// Stands in for pwrite and reports failure the same way, with -1 and errno. A request that crosses
// the limit is refused whole, never written in part. Samples start at offset 44, so refusing the
// header leaves them alone.
long writeAt(int fd, void const* data, unsigned long size, long long offset) {
    if (offset + static_cast<long long>(size) > end || (refuseHeader && offset < 44)) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, size, offset);
}
// Really closes the descriptor, so that the test leaks none, and sets errno afterwards because
// close may change it.
int closeFails(int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
}
}  // namespace failingDisk

TEST_F(WavWriting, ARefusedBlockFailsAndKeepsTheFrameCount) {
    // Room for the header and one block of 2 frames at 8 bytes, 60 bytes in all; a second block
    // would need 76.
    failingDisk::end = 44 + 2 * 8;
    failingDisk::refuseHeader = false;
    WavWriter writer({&failingDisk::writeAt, &::close});
    ASSERT_TRUE(writer.open(file, 2, 48000.0, error)) << error;
    std::vector<float> const two{0.5f, 0.25f};
    ASSERT_TRUE(writer.write(Spans{two, two}));
    EXPECT_FALSE(writer.write(Spans{two, two}));
    EXPECT_EQ(writer.frames(), 2u);
    failingDisk::end = 1 << 20;  // room again: the writer has failed and stays failed
    EXPECT_FALSE(writer.write(Spans{two}));
    EXPECT_EQ(writer.frames(), 2u);
    // A failed write does not keep close from patching the header, so the file stays readable up
    // to the last whole block.
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(fileBytes(file), header(2, 48000, 16).f32(0.5f).f32(0.5f).f32(0.25f).f32(0.25f).data);
}

TEST_F(WavWriting, AFailedPatchOrCloseIsReported) {
    failingDisk::end = 1 << 20;
    std::vector<float> const one{0.5f};
    {
        failingDisk::refuseHeader = false;
        WavWriter writer({&failingDisk::writeAt, &failingDisk::closeFails});
        ASSERT_TRUE(writer.open(file, 1, 48000.0, error)) << error;
        ASSERT_TRUE(writer.write(Spans{one}));
        EXPECT_TRUE(writer.updateHeader());
        // Only the closing fails here, as the header update just before it succeeded; the writer
        // lets go of the file all the same.
        EXPECT_FALSE(writer.close());
        EXPECT_FALSE(writer.isOpen());
    }
    {
        WavWriter writer({&failingDisk::writeAt, &::close});
        ASSERT_TRUE(writer.open(file, 1, 48000.0, error)) << error;
        // Set only after open, which writes to the file too. The samples still go through, and
        // only the two header patches below fail.
        failingDisk::refuseHeader = true;
        EXPECT_TRUE(writer.write(Spans{one}));
        EXPECT_FALSE(writer.updateHeader());
        EXPECT_FALSE(writer.close());
        // The variable outlives this test, so it is put back for whatever runs next.
        failingDisk::refuseHeader = false;
    }
}

}  // namespace
