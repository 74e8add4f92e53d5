// Turning audio files into backing tracks: size and length limits with their messages,
// the two channels the player gets, conversion to the engine's rate and the overview.

#include "kv/backing/DecodeFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Signals.h"
#include "TempFolder.h"
#include "kv/assets/Wav.h"

namespace {

/// A WAV file of `channels` channels at `fileRate`; channel c holds a sine of 100 × (c + 1)
/// Hz at amplitude 0.5 / (c + 1), so each channel can be told apart.
std::filesystem::path writeDecodeWav(kv::test::TempFolder const& folder, std::string const& name, double fileRate,
                                     std::uint64_t frames, std::uint64_t channels,
                                     kv::WavEncoding encoding = kv::WavEncoding::Float32) {
    // The buffer is sized before the tones are copied in, and each tone has exactly `frames`
    // samples, so the copy fills its channel and no more.
    kv::AudioBuffer audio(channels, frames);
    for (std::uint64_t c = 0; c < channels; ++c) {
        std::vector<float> const tone =
            kv::test::sine(100.0 * static_cast<double>(c + 1), fileRate, frames, 0.5 / static_cast<double>(c + 1));
        std::copy(tone.begin(), tone.end(), audio.channel(c));
    }
    std::vector<std::byte> const bytes = kv::encodeWav(std::as_const(audio).block(), fileRate, encoding);
    std::filesystem::path const path = folder / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(BackingDecode, LengthLimitIsFifteenMinutesNamedTwice) {
    kv::test::TempFolder folder;
    std::string error;
    // 1 kHz keeps a quarter-hour file small; the engine runs at the file's rate here.
    std::filesystem::path const exact = writeDecodeWav(folder, "exact.wav", 1000.0, 900000, 1, kv::WavEncoding::Pcm16);
    std::optional<kv::backing::Decoded> const loaded = kv::backing::decodeFile(exact, 1000.0, error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_DOUBLE_EQ(loaded->seconds, 900.0);

    // Ten frames more make 900.01 s. That is over the limit but rounds to the same minutes and
    // seconds, so the message shows 15:00 for both the file and the limit.
    std::filesystem::path const over = writeDecodeWav(folder, "over.wav", 1000.0, 900010, 1, kv::WavEncoding::Pcm16);
    EXPECT_FALSE(kv::backing::decodeFile(over, 1000.0, error));
    EXPECT_EQ(error, "\"over.wav\" is 15:00 long; a backing track can be up to 15:00");
}

TEST(BackingDecode, FilesThatCannotBeReadSayWhy) {
    kv::test::TempFolder folder;
    std::filesystem::path const big = folder / "big.wav";
    // The file is one byte over the limit and holds no audio. The message about size, rather than
    // one about a file that cannot be played, shows that the size is judged first.
    std::ofstream(big, std::ios::binary).put('R');
    std::filesystem::resize_file(big, kv::backing::maxFileBytes + 1);  // sparse: no disk used
    std::ofstream(folder / "junk.wav", std::ios::binary) << "not audio at all";
    struct Case {
        std::filesystem::path path;
        std::string message;
    } const cases[] = {
        {big, "\"big.wav\" is larger than 1 GB"},
        {folder / "gone.wav", "\"gone.wav\" could not be read: it may have been moved or removed"},
        {folder / "junk.wav", "\"junk.wav\" could not be played: "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        std::string error;
        EXPECT_FALSE(kv::backing::decodeFile(c.path, 48000.0, error));
        EXPECT_EQ(error.substr(0, c.message.size()), c.message);
        // A message that ends in a colon is followed by the decoder's own reason. Its wording is
        // not fixed here, but there must be one.
        if (c.message.ends_with(": ")) {
            EXPECT_GT(error.size(), c.message.size());
        }
    }
}

TEST(BackingDecode, PlayerGetsTwoChannels) {
    kv::test::TempFolder folder;
    // A mono file plays on both sides and a stereo file keeps its sides. From three channels the
    // first two are taken, and the third is dropped, not mixed in.
    struct Case {
        std::uint64_t channels;
        std::uint64_t rightFrom;  // the file channel the right side plays
    } const cases[] = {{1, 0}, {2, 1}, {3, 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.channels);
        std::filesystem::path const path = writeDecodeWav(folder, "tone.wav", 48000.0, 4800, c.channels);
        std::string error;
        std::optional<kv::backing::Decoded> const decoded = kv::backing::decodeFile(path, 48000.0, error);
        ASSERT_TRUE(decoded) << error;
        // The count reported is that of the file, so it is 3 in the last case although the clip
        // below has two channels.
        EXPECT_EQ(decoded->channels, c.channels);
        EXPECT_EQ(decoded->format, "WAV");
        EXPECT_EQ(decoded->name, "tone.wav");
        kv::AudioBuffer const& audio = decoded->clip->audio;
        ASSERT_EQ(audio.channelCount(), 2u);
        ASSERT_EQ(audio.frameCount(), 4800u);
        std::vector<float> const left = kv::test::sine(100.0, 48000.0, 4800, 0.5);
        std::vector<float> const right =
            kv::test::sine(100.0 * static_cast<double>(c.rightFrom + 1), 48000.0, 4800, 0.5 / (c.rightFrom + 1.0));
        // A period of the 100 Hz tone is 480 frames. The step of 97 shares no factor with it, so
        // the samples compared fall at many phases. They can be compared exactly because the file
        // holds floats and is already at the engine's rate.
        for (std::uint64_t i = 0; i < 4800; i += 97) {
            ASSERT_EQ(audio.channel(0)[i], left[i]) << i;
            ASSERT_EQ(audio.channel(1)[i], right[i]) << i;
            ASSERT_FLOAT_EQ(decoded->clip->mono[i], 0.5f * (left[i] + right[i])) << i;
        }
    }
}

TEST(BackingDecode, ConvertsToTheEngineRateKeepingTheDuration) {
    kv::test::TempFolder folder;
    std::filesystem::path const path = writeDecodeWav(folder, "cd.wav", 44100.0, 44100, 2);
    std::string error;
    std::optional<kv::backing::Decoded> const decoded = kv::backing::decodeFile(path, 48000.0, error);
    ASSERT_TRUE(decoded) << error;
    // This is the file's own rate, while the frame counts below are at the engine's rate: one
    // second is 44100 frames in the file and 48000 in the clip.
    EXPECT_EQ(decoded->sampleRate, 44100.0);
    EXPECT_EQ(decoded->clip->audio.frameCount(), 48000u);
    EXPECT_DOUBLE_EQ(decoded->seconds, 1.0);
    EXPECT_EQ(decoded->clip->mono.size(), 48000u);
    // Still a 100 Hz tone of amplitude 0.5 at the new rate, away from the edges.
    std::vector<float> const expected = kv::test::sine(100.0, 48000.0, 48000, 0.5);
    // The first and last 4800 frames, 0.1 s at each end, are left out of the comparison.
    for (std::uint64_t i = 4800; i < 43200; i += 101) EXPECT_NEAR(decoded->clip->audio.channel(0)[i], expected[i], 1e-3);
}

TEST(BackingDecode, OverviewHasOneValuePerFrameBelowSixHundred) {
    kv::test::TempFolder folder;
    kv::AudioBuffer audio(2, 100);
    for (std::uint64_t i = 0; i < 100; ++i) {
        // Frame 10 holds 10 / 50 = 0.2. Frame 99 holds -1.98, which the float encoding keeps and
        // the overview must limit to 1.
        audio.channel(0)[i] = (i % 2 == 0 ? 1.0f : -1.0f) * static_cast<float>(i) / 50.0f;  // past 1 from 51 on
        audio.channel(1)[i] = i == 7 ? -0.75f : 0.0f;
    }
    std::vector<std::byte> const bytes = kv::encodeWav(std::as_const(audio).block(), 48000.0, kv::WavEncoding::Float32);
    std::string error;
    std::optional<kv::backing::Decoded> const decoded = kv::backing::decodeBytes(bytes, "short.wav", 48000.0, error);
    ASSERT_TRUE(decoded) << error;
    ASSERT_EQ(decoded->overview.size(), 100u);
    // The left channel is only -0.14 at frame 7 and the right is -0.75, so the value is the larger
    // magnitude of the two channels.
    EXPECT_FLOAT_EQ(decoded->overview[7], 0.75f);
    EXPECT_FLOAT_EQ(decoded->overview[10], 0.2f);
    EXPECT_FLOAT_EQ(decoded->overview[99], 1.0f);

    std::filesystem::path const path = writeDecodeWav(folder, "long.wav", 48000.0, 48000, 1);
    std::optional<kv::backing::Decoded> const longer = kv::backing::decodeFile(path, 48000.0, error);
    ASSERT_TRUE(longer) << error;
    ASSERT_EQ(longer->overview.size(), 600u);
    // 80 frames per bucket: a 100 Hz sine of 0.5 peaks in every bucket of a half period.
    EXPECT_NEAR(*std::max_element(longer->overview.begin(), longer->overview.end()), 0.5f, 1e-3);
}

// The rounding comes before the split into minutes and seconds: 59.5 s becomes 60 s and reads
// "1:00", not "0:60". Likewise 965.4 s becomes 965 s, which is 16 minutes and 5 seconds.
TEST(BackingDecode, MinutesOfRoundsToWholeSeconds) {
    struct Case {
        double seconds;
        char const* text;
    } const cases[] = {{900.0, "15:00"}, {900.01, "15:00"}, {965.4, "16:05"}, {7.0, "0:07"},
                       {59.5, "1:00"},   {0.0, "0:00"},     {600.49, "10:00"}};
    for (Case const& c : cases) EXPECT_EQ(kv::backing::minutesOf(c.seconds), c.text) << c.seconds;
}

}  // namespace
