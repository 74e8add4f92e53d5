/*
 * Checks the WAV writer and reader on three levels: header bytes, converted sample values, and
 * files on disk. bufferOf builds the input, and u32At and u16At pick fields out of the encoded
 * bytes at fixed offsets, with samples starting at byte 44. Round trips through decodeWav and
 * readWav then confirm that what was written can be read back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "TempFolder.h"
#include "kv/assets/Wav.h"

namespace {

using kv::WavEncoding;

// The frame count comes from the first channel and the copy does not check it, so no other channel
// may be longer. An empty list gives no channels and no frames.
kv::AudioBuffer bufferOf(std::vector<std::vector<float>> const& channels) {
    kv::AudioBuffer buffer(channels.size(), channels.empty() ? 0 : channels[0].size());
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer.channel(c));
    return buffer;
}

// memcpy reads at any offset, aligned or not, in the machine's own byte order, so the
// little-endian fields come out right on a little-endian machine. at + 4 must not exceed b.size().
std::uint32_t u32At(std::vector<std::byte> const& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t u16At(std::vector<std::byte> const& b, std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

TEST(Wav, FileSizesAndHeaderFields) {
    struct Case {
        WavEncoding encoding;
        std::size_t channels, frames, bytesPerSample;
        std::uint16_t tag;
    } const cases[] = {
        {WavEncoding::Pcm16, 2, 5, 2, 1},   {WavEncoding::Pcm24, 1, 5, 3, 1},
        {WavEncoding::Pcm24, 2, 4, 3, 1},   {WavEncoding::Float32, 2, 5, 4, 3},
        {WavEncoding::Float32, 1, 0, 4, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytesPerSample * 10 + c.channels);
        kv::AudioBuffer const audio(c.channels, c.frames);
        std::vector<std::byte> const file = kv::encodeWav(audio.block(), 44100.5, c.encoding);
        // Data of odd length gets one pad byte: five mono 24-bit frames give 15 bytes and a file
        // of 44 + 15 + 1 = 60. The RIFF size leaves out its first eight bytes, giving 52, while
        // the data size stays 15.
        std::size_t const data = c.channels * c.frames * c.bytesPerSample;
        ASSERT_EQ(file.size(), 44 + data + data % 2);
        EXPECT_EQ(std::memcmp(file.data(), "RIFF", 4), 0);
        EXPECT_EQ(u32At(file, 4), 36 + data + data % 2);
        EXPECT_EQ(std::memcmp(file.data() + 8, "WAVEfmt ", 8), 0);
        EXPECT_EQ(u32At(file, 16), 16u);
        EXPECT_EQ(u16At(file, 20), c.tag);
        EXPECT_EQ(u16At(file, 22), c.channels);
        EXPECT_EQ(u32At(file, 24), 44101u) << "the rate rounds halves away from zero";
        // The byte rate uses the rounded rate: 44101 × 2 × 2 = 176404 for 16-bit stereo.
        EXPECT_EQ(u32At(file, 28), 44101u * c.channels * c.bytesPerSample);
        EXPECT_EQ(u16At(file, 32), c.channels * c.bytesPerSample);
        EXPECT_EQ(u16At(file, 34), c.bytesPerSample * 8);
        EXPECT_EQ(std::memcmp(file.data() + 36, "data", 4), 0);
        EXPECT_EQ(u32At(file, 40), data);
    }
}

TEST(Wav, SamplesConvertWithClippingAndRounding) {
    // Half a 16-bit step, which rounds away from zero to 1 or -1. Of the other inputs, 1.0 would
    // be 32768 and clips to 32767, and NaN becomes 0.
    float const half = 0.5f / 32768.0f;
    float const nan = std::numeric_limits<float>::quiet_NaN();
    kv::AudioBuffer const audio = bufferOf({{1.5f, -1.5f, half, -half, 1.0f, -1.0f, nan, 0.25f}});
    std::vector<std::byte> const pcm16 = kv::encodeWav(audio.block(), 48000, WavEncoding::Pcm16);
    std::int16_t values[8];
    std::memcpy(values, pcm16.data() + 44, sizeof values);
    EXPECT_EQ(std::vector<std::int16_t>(values, values + 8),
              (std::vector<std::int16_t>{32767, -32768, 1, -1, 32767, -32768, 0, 8192}));

    std::vector<std::byte> const pcm24 = kv::encodeWav(audio.block(), 48000, WavEncoding::Pcm24);
    // Joins three bytes, lowest first, then restores the sign: 00 00 80 reads as 8388608, which is
    // 2^23, so 2^24 is taken off and -8388608 remains.
    auto at24 = [&](int k) {
        std::int32_t v = static_cast<std::int32_t>(std::to_integer<std::uint32_t>(pcm24[44 + 3 * k]) |
                                                   std::to_integer<std::uint32_t>(pcm24[45 + 3 * k]) << 8 |
                                                   std::to_integer<std::uint32_t>(pcm24[46 + 3 * k]) << 16);
        return v >= (1 << 23) ? v - (1 << 24) : v;
    };
    EXPECT_EQ(at24(0), 8388607);
    EXPECT_EQ(at24(1), -8388608);
    EXPECT_EQ(at24(7), 2097152);

    std::string error;
    std::optional<kv::Wav> const back16 = kv::decodeWav(pcm16, error);
    ASSERT_TRUE(back16) << error;
    // The clipped 1.5 returns one step below 1, while -32768 gives exactly -1. Float32 further
    // down keeps both values unclipped.
    EXPECT_NEAR(back16->audio.channel(0)[0], 32767.0f / 32768.0f, 1e-7f);
    EXPECT_EQ(back16->audio.channel(0)[1], -1.0f);

    std::vector<std::byte> const float32 = kv::encodeWav(audio.block(), 48000, WavEncoding::Float32);
    std::optional<kv::Wav> const back = kv::decodeWav(float32, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->audio.channel(0)[0], 1.5f);
    EXPECT_EQ(back->audio.channel(0)[1], -1.5f);
    EXPECT_EQ(back->sampleRate, 48000.0);
}

TEST(Wav, StereoRoundTripKeepsChannelsAndOrder) {
    // No two samples are equal, so swapped channels or reordered frames would show.
    kv::AudioBuffer const audio = bufferOf({{0.1f, 0.2f, 0.3f}, {-0.1f, -0.2f, -0.3f}});
    std::string error;
    std::optional<kv::Wav> const back =
        kv::decodeWav(kv::encodeWav(audio.block(), 96000, WavEncoding::Float32), error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->audio.channelCount(), 2u);
    ASSERT_EQ(back->audio.frameCount(), 3u);
    EXPECT_EQ(back->audio.channel(0)[2], 0.3f);
    EXPECT_EQ(back->audio.channel(1)[0], -0.1f);
    EXPECT_EQ(back->sampleRate, 96000.0);
}

TEST(Wav, FilesAndTheirFailures) {
    kv::test::TempFolder folder;
    kv::AudioBuffer const audio = bufferOf({{0.5f, -0.5f}});
    std::string error;
    ASSERT_TRUE(kv::writeWav(folder / "a.wav", audio.block(), 48000, WavEncoding::Float32, error)) << error;
    std::optional<kv::Wav> const read = kv::readWav(folder / "a.wav", error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->audio.channel(0)[1], -0.5f);

    error.clear();
    EXPECT_FALSE(kv::readWav(folder / "missing.wav", error));
    EXPECT_EQ(error, "cannot open " + (folder / "missing.wav").string());
    // The temporary stream closes at the end of this statement, so the text is written before
    // readWav opens the file.
    std::ofstream(folder / "text.wav") << "just some text, not audio";
    EXPECT_FALSE(kv::readWav(folder / "text.wav", error));
    // readWav puts the path before the text that decodeWav gives on its own at the end of this
    // test.
    EXPECT_EQ(error, (folder / "text.wav").string() + ": not a WAV file this program can read");
    EXPECT_FALSE(
        kv::writeWav(folder / "no/such/folder/b.wav", audio.block(), 48000, WavEncoding::Pcm16, error));
    EXPECT_EQ(error, "cannot write " + (folder / "no/such/folder/b.wav").string());

    // A file written over (an audio export to an existing name) is replaced, never written
    // into: a second name for the old file keeps its bytes, and a planted link is not
    // followed.
    std::string const old = kv::test::readText(folder / "a.wav");
    // Both names now share one file, so writing into a.wav in place would change old.wav as well.
    std::filesystem::create_hard_link(folder / "a.wav", folder / "old.wav");
    std::ofstream(folder / "outside.txt") << "keep";
    std::filesystem::create_symlink(folder / "outside.txt", folder / "linked.wav");
    for (char const* name : {"a.wav", "linked.wav"})
        ASSERT_TRUE(kv::writeWav(folder / name, bufferOf({{0.25f}}).block(), 48000, WavEncoding::Pcm16, error))
            << error;
    EXPECT_EQ(kv::test::readText(folder / "old.wav"), old);
    EXPECT_EQ(kv::test::readText(folder / "outside.txt"), "keep");
    // outside.txt still holds its text, so a readable WAV here means the link itself gave way to a
    // new file.
    ASSERT_TRUE(kv::readWav(folder / "linked.wav", error)) << error;

    std::vector<std::byte> const flac{std::byte{'f'}, std::byte{'L'}, std::byte{'a'}, std::byte{'C'}};
    EXPECT_FALSE(kv::decodeWav(flac, error));
    EXPECT_EQ(error, "not a WAV file this program can read");
}

}  // namespace
