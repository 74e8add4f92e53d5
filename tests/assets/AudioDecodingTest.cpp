/*
 * Checks how encoded audio is recognised, decoded into one float array per channel and converted
 * to a requested rate. Most tests let writeAudio encode known samples in memory and hand the bytes
 * to decodeAudio or decodeAudioAsset, then compare samples, rate and channel count. Truncated and
 * junk inputs are spelled out byte by byte instead. A refusal must give no result and one exact
 * error text, so the wording is fixed here too.
 */
#include "kv/assets/AudioAsset.h"
#include "kv/assets/AudioDecoding.h"

#include "AudioFiles.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using kv::test::bytesOf;
using namespace std::string_view_literals;

namespace {

/// frames × channels interleaved: a different sine per channel.
std::vector<float> tones(std::size_t frames, int channels, double rate) {
    std::vector<float> samples(frames * std::size_t(channels));
    // Channel c carries 220 × (c + 1) Hz, so three channels get 220, 440 and 660 Hz and swapped
    // channels cannot match. The 0.5 amplitude keeps integer formats clear of clipping.
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            samples[f * std::size_t(channels) + std::size_t(c)] =
                float(0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * (c + 1) * double(f) / rate));
    return samples;
}

std::vector<std::byte> raw(std::initializer_list<int> values) {
    std::vector<std::byte> bytes;
    for (int v : values) bytes.push_back(std::byte(v));
    return bytes;
}

}  // namespace

TEST(AudioFormat, IsSniffedFromTheFirstBytes) {
    using enum kv::AudioFormat;
    struct Case {
        std::vector<std::byte> bytes;
        kv::AudioFormat format;
        char const* what;
    };
    // The sv suffix keeps the zero bytes inside a literal. RIFF needs all 12 bytes, since the last
    // four name the kind. In the two-byte MPEG cases, bits 2 and 1 of the second byte give the
    // layer: 0xFB, 0xF3 and 0xE3 hold 01, Layer III, while 0xFD holds 10, Layer II.
    Case const cases[] = {
        {kv::test::byteVector("RIFF\x24\0\0\0WAVE"sv), wav, "RIFF WAVE"},
        {kv::test::byteVector("RIFF\x24\0\0\0WAV"sv), unknown, "eleven bytes of RIFF"},
        {kv::test::byteVector("RF64\xff\xff\xff\xffWAVEds64"sv), wav, "RF64"},
        {kv::test::byteVector("RIFF\x24\0\0\0AVI "sv), unknown, "RIFF of another kind"},
        {kv::test::byteVector("riff"sv), wav, "Wave64"},
        {kv::test::byteVector("fLaC"sv), flac, "FLAC"},
        {kv::test::byteVector("fLa"sv), unknown, "three bytes of fLaC"},
        {kv::test::byteVector("ID3"sv), mp3, "ID3 tag"},
        {raw({0xFF, 0xFB}), mp3, "MPEG-1 Layer III"},
        {raw({0xFF, 0xF3}), mp3, "MPEG-2 Layer III"},
        {raw({0xFF, 0xE3}), mp3, "MPEG-2.5 Layer III"},
        {raw({0xFF, 0xFD}), unknown, "Layer II"},
        {raw({0xFF}), unknown, "one byte"},
        {{}, unknown, "nothing"},
        {kv::test::byteVector("OggS"sv), unknown, "Ogg"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kv::sniffAudioFormat(c.bytes), c.format);
    }
}

TEST(AudioFormat, NamesEachFormat) {
    EXPECT_STREQ(kv::toString(kv::AudioFormat::wav), "WAV");
    EXPECT_STREQ(kv::toString(kv::AudioFormat::flac), "FLAC");
    EXPECT_STREQ(kv::toString(kv::AudioFormat::mp3), "MP3");
    EXPECT_STREQ(kv::toString(kv::AudioFormat(0)), "unknown");
    EXPECT_STREQ(kv::toString(kv::AudioFormat(9)), "unknown");
}

TEST(DecodeAudio, ReadsLosslessFormatsSampleForSample) {
    struct Case {
        int format;
        int channels;
        int rate;
        // One quantisation step of the integer formats, or zero for float, where samples must
        // match exactly.
        double tolerance;
        kv::AudioFormat expected;
        char const* what;
    };
    Case const cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 1.0 / 32768, kv::AudioFormat::wav, "16-bit WAV"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 48000, 1.0 / 8388608, kv::AudioFormat::wav, "24-bit WAV"},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, 96000, 0.0, kv::AudioFormat::wav, "float WAV"},
        {SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1, 22050, 1.0 / 32768, kv::AudioFormat::wav, "Wave64"},
        {SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 2, 48000, 0.0, kv::AudioFormat::wav, "RF64"},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 1.0 / 32768, kv::AudioFormat::flac, "16-bit FLAC"},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 96000, 1.0 / 8388608, kv::AudioFormat::flac, "24-bit FLAC"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const frames = 3000;
        std::vector<float> const written = tones(frames, c.channels, c.rate);
        auto const bytes = kv::test::writeAudio(c.format, c.channels, c.rate, written);
        ASSERT_FALSE(bytes.empty());
        // A marker text shows that a successful decode leaves error alone; an empty string could
        // not tell that from clearing it.
        std::string error = "untouched";
        auto const decoded = kv::decodeAudio(bytes, error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(decoded->format, c.expected);
        EXPECT_EQ(decoded->sampleRate, double(c.rate));
        ASSERT_EQ(decoded->audio.channelCount(), std::uint64_t(c.channels));
        ASSERT_EQ(decoded->audio.frameCount(), frames);
        // The written samples are interleaved, the decoded ones lie per channel: in stereo,
        // channel(1)[5] must match written[5 × 2 + 1] = written[11].
        for (std::size_t f = 0; f < frames; ++f)
            for (int ch = 0; ch < c.channels; ++ch)
                ASSERT_NEAR(decoded->audio.channel(std::uint64_t(ch))[f], written[f * std::size_t(c.channels) + std::size_t(ch)],
                            c.tolerance)
                    << "frame " << f << " channel " << ch;
    }
}

TEST(DecodeAudio, ReadsMp3ToTheEnd) {
    std::size_t const frames = 44100;
    auto const frameBytes = kv::test::writeAudio(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, tones(frames, 2, 44100));
    if (frameBytes.empty()) GTEST_SKIP() << "this libsndfile cannot write MP3";
    // The same stream as written (starting with a frame sync) and behind an ID3v2 tag
    // holding 20 bytes of padding.
    auto tagged = kv::test::byteVector("ID3\x03\0\0\0\0\0\x14"sv);
    // The last byte of the ten-byte tag header, 0x14, announces 20 bytes to follow, so exactly
    // that many zeros go in. With another count the header would not point at the first MP3 frame.
    tagged.resize(tagged.size() + 20);
    tagged.insert(tagged.end(), frameBytes.begin(), frameBytes.end());
    for (auto const& bytes : {frameBytes, tagged}) {
        SCOPED_TRACE(bytes == tagged ? "with an ID3 tag" : "bare frames");
        ASSERT_EQ(kv::sniffAudioFormat(bytes), kv::AudioFormat::mp3);
        std::string error;
        auto const decoded = kv::decodeAudio(bytes, error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(decoded->format, kv::AudioFormat::mp3);
        EXPECT_EQ(decoded->sampleRate, 44100.0);
        EXPECT_EQ(decoded->audio.channelCount(), 2u);
        // Encoder delay and padding change the length a little; the second's worth must be there.
        EXPECT_GT(decoded->audio.frameCount(), frames * 9 / 10);
        EXPECT_LT(decoded->audio.frameCount(), frames * 11 / 10);
        // A sine's mean square is half its squared amplitude, here 0.5² / 2 = 0.125. An average
        // does not depend on how far the codec shifts the sound, unlike a comparison sample by
        // sample.
        double energy = 0.0;
        for (std::size_t f = 0; f < decoded->audio.frameCount(); ++f) energy += std::pow(decoded->audio.channel(1)[f], 2.0);
        EXPECT_NEAR(energy / double(decoded->audio.frameCount()), 0.125, 0.02);  // a 0.5 sine survives the codec
    }
}

TEST(DecodeAudio, ExplainsEveryRefusal) {
    auto const silentWav = kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, {});
    auto const wideWav = kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 40, 48000, std::vector<float>(40 * 10));
    ASSERT_FALSE(silentWav.empty());
    ASSERT_FALSE(wideWav.empty());
    // Under 400 bytes claiming 1 Hz once cost the conversion to 48 kHz about 18 s of work.
    auto const oneHertzWav =
        kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1, std::vector<float>(174, 0.5f));
    // This rate and the next lie 1 Hz outside the accepted range, whose ends the following test
    // decodes.
    auto const slowWav =
        kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 999, std::vector<float>(20));
    auto const fastWav =
        kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 768001, std::vector<float>(10));
    ASSERT_LT(oneHertzWav.size(), 400u);
    // The first twelve bytes pass as RIFF WAVE, so the refusal comes from the junk behind them.
    auto damagedWav = kv::test::byteVector("RIFF\x24\0\0\0WAVEjunkjunkjunkjunk"sv);
    struct Case {
        std::vector<std::byte> bytes;
        std::string error;
        char const* what;
    };
    // The text tells how far decoding got: unknown bytes name the three formats, recognised but
    // unreadable data names its own, and readable files with no frames or an unusable layout say
    // what they hold.
    Case const cases[] = {
        {kv::test::byteVector("RIFF\x24\0\0\0WAV"sv), "not a WAV, FLAC or MP3 file", "eleven bytes"},
        {raw({0xFF}), "not a WAV, FLAC or MP3 file", "one byte"},
        {kv::test::byteVector("ID3"sv), "the MP3 data is damaged or uses an encoding we cannot read",
         "a bare ID3 tag"},
        {kv::test::byteVector("fLaC\0\0\0\x22garbage"sv),
         "the FLAC data is damaged or uses an encoding we cannot read", "damaged FLAC"},
        {damagedWav, "the WAV data is damaged or uses an encoding we cannot read", "damaged WAV"},
        {silentWav, "the file holds no audio", "no frames"},
        {wideWav, "the file reports 40 channels at 48000 Hz", "40 channels"},
        {oneHertzWav, "the file reports 1 channels at 1 Hz", "1 Hz"},
        {slowWav, "the file reports 2 channels at 999 Hz", "just below 1 kHz"},
        {fastWav, "the file reports 1 channels at 768001 Hz", "just above 768 kHz"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new string per case, so a text left by an earlier refusal cannot satisfy the check.
        std::string error;
        EXPECT_FALSE(kv::decodeAudio(c.bytes, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(DecodeAudio, AcceptsRatesFromOneToSevenHundredSixtyEightKilohertz) {
    for (int rate : {1000, 8000, 768000}) {
        SCOPED_TRACE(rate);
        auto const bytes =
            kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate, std::vector<float>(16, 0.5f));
        std::string error;
        auto const decoded = kv::decodeAudio(bytes, error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(decoded->sampleRate, double(rate));
    }
}

TEST(DecodeAudio, RefusesDataThatExpandsFarBeyondRealAudio) {
    // Digital silence in FLAC packs thousands of samples into a byte: a crafted file of a
    // few kilobytes could otherwise claim gigabytes. A minute of silent stereo (near the
    // smallest legitimate files) still decodes.
    struct Case {
        int channels;
        std::size_t frames;
        bool decodes;
    };
    // The accepted case holds 2 × 2,880,000 = 5,760,000 samples, the refused one 8 × 2,400,000 =
    // 19,200,000, although it lasts ten seconds less.
    for (Case const c : {Case{2, 48000 * 60, true}, Case{8, 2400000, false}}) {
        SCOPED_TRACE(c.channels);
        auto const bytes = kv::test::writeAudio(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, c.channels, 48000,
                                                std::vector<float>(c.frames * std::size_t(c.channels)));
        // Without this check an empty vector would pass the size comparison below and then be
        // refused for another reason.
        ASSERT_FALSE(bytes.empty());
        // Far more samples per byte than any real recording packs.
        ASSERT_LT(bytes.size() * 64, c.frames * std::size_t(c.channels));
        std::string error;
        auto const decoded = kv::decodeAudio(bytes, error);
        EXPECT_EQ(decoded.has_value(), c.decodes) << error;
        // The refusal carries the same text as damaged data, so the error alone does not tell the
        // two apart.
        if (!c.decodes) {
            EXPECT_EQ(error, "the FLAC data is damaged or uses an encoding we cannot read");
        }
    }
}

// Together with the 40-channel refusal above, this places the largest accepted count somewhere
// from 32 to 39.
TEST(DecodeAudio, ReadsThirtyTwoChannels) {
    auto const bytes = kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32, 48000, std::vector<float>(32 * 10, 0.25f));
    std::string error;
    auto const decoded = kv::decodeAudio(bytes, error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->audio.channelCount(), 32u);
    // The last frame of the last channel. 0.25 is 8192 / 32768, which 16 bits hold exactly, so no
    // tolerance is needed.
    EXPECT_EQ(decoded->audio.channel(31)[9], 0.25f);
}

TEST(DecodeAudioAsset, ConvertsToTheEnginesRate) {
    std::vector<float> const written = tones(44100, 1, 44100);
    auto const bytes = kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, written);

    kv::Decoded const converted = kv::decodeAudioAsset(bytes, {48000.0, {}});
    // The cast gives null both for a missing asset and for one of another type, so one check
    // covers both. The pointer owns nothing and must not outlive converted.
    auto const* asset = dynamic_cast<kv::AudioAsset const*>(converted.asset.get());
    ASSERT_NE(asset, nullptr) << converted.error;
    // One second stays one second: 44100 × 48000 / 44100 = 48000 frames. sourceRate keeps the
    // file's rate, while the size counts the converted samples at four bytes each.
    EXPECT_EQ(asset->audio.frameCount(), 48000u);
    EXPECT_EQ(asset->sampleRate, 48000.0);
    EXPECT_EQ(asset->sourceRate, 44100.0);
    EXPECT_EQ(asset->sizeInBytes(), 48000u * 4u);

    kv::Decoded const kept = kv::decodeAudioAsset(bytes, {44100.0, {}});
    auto const* same = dynamic_cast<kv::AudioAsset const*>(kept.asset.get());
    ASSERT_NE(same, nullptr);
    ASSERT_EQ(same->audio.frameCount(), 44100u);
    // Equal rates must pass the samples through unchanged, and float WAV quantises nothing, so the
    // comparison is exact.
    for (std::size_t f = 0; f < 44100; ++f) ASSERT_EQ(same->audio.channel(0)[f], written[f]);

    kv::Decoded const refused = kv::decodeAudioAsset(bytesOf("not audio"), {48000.0, {}});
    EXPECT_EQ(refused.asset, nullptr);
    EXPECT_EQ(refused.error, "not a WAV, FLAC or MP3 file");
}

TEST(DecodeAudioAsset, RefusesRatesThatWouldGrowTheAudioBeyondReason) {
    // 100 KB of 16-bit audio claiming 100 Hz would become 24 million samples at 48 kHz;
    // the same bytes at 8 kHz (a real telephone rate) convert.
    struct Case {
        int rate;
        char const* error;
    };
    // At 100 Hz the 50,000 frames would grow 480-fold; at 8000 Hz they grow 6-fold, to 300,000.
    for (Case const c : {Case{100, "the file reports 1 channels at 100 Hz"}, Case{8000, ""}}) {
        SCOPED_TRACE(c.rate);
        auto const bytes =
            kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, c.rate, std::vector<float>(50000, 0.25f));
        ASSERT_FALSE(bytes.empty());
        kv::Decoded const decoded = kv::decodeAudioAsset(bytes, {48000.0, {}});
        EXPECT_EQ(decoded.error, c.error);
        // The asset must be missing exactly when an error is expected; the empty text stands for
        // success.
        EXPECT_EQ(decoded.asset == nullptr, *c.error != '\0');
    }
}
