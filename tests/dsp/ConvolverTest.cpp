#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/base/AudioBuffer.h"
#include "kv/dsp/ConvolutionKernel.h"
#include "kv/dsp/Convolver.h"

namespace {

using kv::AudioBuffer;
using kv::dsp::ConvolutionKernel;
using kv::dsp::Convolver;

AudioBuffer noiseBuffer(std::uint64_t channels, std::uint64_t frames, unsigned seed, float decay = 0.0f) {
    AudioBuffer buffer(channels, frames);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t t = 0; t < frames; ++t)
            buffer.channel(c)[t] = dist(rng) * std::exp(-decay * static_cast<float>(t));
    return buffer;
}

std::shared_ptr<ConvolutionKernel const> kernelOf(AudioBuffer const& response) {
    return std::make_shared<ConvolutionKernel const>(response.block());
}

/// Direct linear convolution in double precision, truncated to the input's length.
std::vector<float> directConvolution(float const* x, std::uint64_t frames, float const* h,
                                     std::uint64_t taps) {
    std::vector<float> y(frames);
    for (std::uint64_t t = 0; t < frames; ++t) {
        double sum = 0.0;
        for (std::uint64_t j = 0; j < taps && j <= t; ++j) sum += double(h[j]) * x[t - j];
        y[t] = static_cast<float>(sum);
    }
    return y;
}

/// Runs `input` through the convolver in blocks of `blockFrames`, into `output` (which may be
/// the input itself), under the allocation guard.
void runInBlocks(Convolver& convolver, AudioBuffer const& input, AudioBuffer& output,
                 std::uint64_t blockFrames) {
    for (std::uint64_t start = 0; start < input.frameCount(); start += blockFrames) {
        std::uint64_t const frames = std::min(blockFrames, input.frameCount() - start);
        kv::ConstAudioBlock const in = input.block().subBlock(start, frames);
        kv::AudioBlock const out = output.block().subBlock(start, frames);
        kv::test::AudioThreadScope audio("Convolver::process");
        convolver.process(in, out);
    }
}

/// The whole of `input` through a fresh convolver over `kernel` with two sides, in blocks of
/// `blockFrames`: in place in the returned buffer, or from `input` into it.
AudioBuffer convolvedInBlocks(std::shared_ptr<ConvolutionKernel const> const& kernel, AudioBuffer const& input,
                              std::uint64_t blockFrames, bool inPlace) {
    Convolver convolver;
    convolver.prepare(kernel, 2);
    AudioBuffer output(2, input.frameCount());
    if (inPlace) {
        for (std::uint64_t c = 0; c < 2; ++c) std::copy_n(input.channel(c), input.frameCount(), output.channel(c));
        runInBlocks(convolver, output, output, blockFrames);
    } else {
        runInBlocks(convolver, input, output, blockFrames);
    }
    return output;
}

float worstDifference(float const* a, std::vector<float> const& b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(ConvolutionKernel, CutsHeadAndTailPartitions) {
    struct Case {
        std::uint64_t frames, headCount, tailCount;
    };
    for (Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{64, 1, 0}, Case{65, 2, 0}, Case{1024, 16, 0},
                   Case{1025, 16, 1}, Case{3000, 16, 2}}) {
        SCOPED_TRACE(c.frames);
        AudioBuffer response(2, c.frames);
        ConvolutionKernel const kernel(response.block());
        EXPECT_EQ(kernel.frames, c.frames);
        ASSERT_EQ(kernel.channels.size(), 2u);
        auto const& channel = kernel.channels[1];
        EXPECT_EQ(channel.head.partitionSize, 64u);
        EXPECT_EQ(channel.head.count, c.headCount);
        EXPECT_EQ(channel.head.re.size(), 65 * c.headCount);
        EXPECT_EQ(channel.tail.count, c.tailCount);
        EXPECT_EQ(channel.tail.partitionSize, c.tailCount == 0 ? 0u : 1024u);
        EXPECT_EQ(channel.tail.re.size(), 1025 * c.tailCount);
    }
    // 1025 samples leave one sample for the tail: a partition whose spectrum is flat.
    AudioBuffer response(1, 1025);
    response.channel(0)[1024] = 0.5f;
    ConvolutionKernel const kernel(response.block());
    for (std::uint64_t k = 0; k < 1025; ++k) {
        ASSERT_NEAR(kernel.channels[0].tail.re[k], 0.5f, 1e-6f) << k;
        ASSERT_NEAR(kernel.channels[0].tail.im[k], 0.0f, 1e-6f) << k;
    }
}

TEST(ConvolutionKernel, ReadsTheResponseFromTheBlocksStartFrame) {
    auto const whole = noiseBuffer(2, 1500, 12);
    AudioBuffer part(2, 1100);
    for (std::uint64_t c = 0; c < 2; ++c) std::copy_n(whole.channel(c) + 300, 1100, part.channel(c));
    ConvolutionKernel const fromPart(part.block()), fromSubBlock(whole.block().subBlock(300, 1100));
    ASSERT_EQ(fromSubBlock.frames, 1100u);
    for (std::uint64_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(fromSubBlock.channels[c].head.re, fromPart.channels[c].head.re);
        EXPECT_EQ(fromSubBlock.channels[c].head.im, fromPart.channels[c].head.im);
        EXPECT_EQ(fromSubBlock.channels[c].tail.re, fromPart.channels[c].tail.re);
        EXPECT_EQ(fromSubBlock.channels[c].tail.im, fromPart.channels[c].tail.im);
    }
}

TEST(Convolver, UnitImpulsePassesTheInputUnchanged) {
    AudioBuffer response(1, 1);
    response.channel(0)[0] = 1.0f;
    auto const input = noiseBuffer(1, 3000, 1);
    for (std::uint64_t blockFrames : {1, 37, 64, 512, 4096}) {
        SCOPED_TRACE(blockFrames);
        Convolver convolver;
        convolver.prepare(kernelOf(response), 1);
        AudioBuffer output(1, input.frameCount());
        runInBlocks(convolver, input, output, blockFrames);
        std::vector<float> const expected(input.channel(0), input.channel(0) + input.frameCount());
        EXPECT_LT(worstDifference(output.channel(0), expected), 1e-6f);
    }
}

// A 3000-sample response has a full head and two tail partitions (the last partly
// filled); 9000 input samples cross many of them. Any delay, a late tail or a lost overlap
// shows up as differences the size of the signal.
TEST(Convolver, EqualsDirectConvolutionForAnyBlockSizeInPlaceOrNot) {
    auto const response = noiseBuffer(2, 3000, 2, 0.001f);
    auto const input = noiseBuffer(2, 9000, 3);
    std::vector<float> expected[2];
    for (std::uint64_t c = 0; c < 2; ++c)
        expected[c] = directConvolution(input.channel(c), input.frameCount(), response.channel(c), 3000);
    auto const kernel = kernelOf(response);
    for (std::uint64_t blockFrames : {1, 37, 64, 512, 4096}) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(testing::Message() << "blocks of " << blockFrames << (inPlace ? ", in place" : ""));
            AudioBuffer const output = convolvedInBlocks(kernel, input, blockFrames, inPlace);
            // Outputs reach about 15 in magnitude; float rounding stays below 1e-5.
            for (std::uint64_t c = 0; c < 2; ++c)
                EXPECT_LT(worstDifference(output.channel(c), expected[c]), 1e-4f);
        }
    }
}

// Tails of several partitions, an even and an odd count: their older products are summed
// two partitions at a time while the ring of input spectra wraps many times over, so a
// product paired with the wrong partition or a lost pair half shows at once.
TEST(Convolver, LongTailsEqualDirectConvolutionForAnyBlockSize) {
    auto const input = noiseBuffer(1, 20000, 31);
    for (std::uint64_t const taps : {5000, 7300}) {
        auto const response = noiseBuffer(1, taps, 32, 0.0005f);
        auto const expected = directConvolution(input.channel(0), input.frameCount(), response.channel(0), taps);
        auto const kernel = kernelOf(response);
        for (std::uint64_t blockFrames : {37, 64, 512, 4096}) {
            SCOPED_TRACE(testing::Message() << taps << " taps, blocks of " << blockFrames);
            Convolver convolver;
            convolver.prepare(kernel, 1);
            AudioBuffer output(1, input.frameCount());
            runInBlocks(convolver, input, output, blockFrames);
            // Outputs reach about 20 in magnitude.
            EXPECT_LT(worstDifference(output.channel(0), expected), 2e-4f);
        }
    }
}

TEST(Convolver, MapsChannelsModuloTheKernel) {
    auto const mono = noiseBuffer(1, 1500, 4, 0.002f);
    auto const input = noiseBuffer(3, 2500, 5);
    Convolver convolver;
    convolver.prepare(kernelOf(mono), 3);
    AudioBuffer output(3, input.frameCount());
    runInBlocks(convolver, input, output, 256);
    for (std::uint64_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        auto const expected = directConvolution(input.channel(c), input.frameCount(), mono.channel(0), 1500);
        EXPECT_LT(worstDifference(output.channel(c), expected), 1e-4f);
    }
}

// A mono response on a mono signal spread to both sides is convolved once; when the sides
// part, the second picks up exactly where it would have been.
TEST(Convolver, AMonoResponseOnEqualSidesMatchesEachSideConvolvedAlone) {
    auto const mono = noiseBuffer(1, 3000, 9, 0.001f);
    auto input = noiseBuffer(2, 9000, 10);
    // Equal sides for the first 5000 samples (across several tail partitions), then apart.
    std::copy_n(input.channel(0), 5000, input.channel(1));
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "separate output");
        AudioBuffer const output = convolvedInBlocks(kernelOf(mono), input, 64, inPlace);
        for (std::uint64_t c = 0; c < 2; ++c) {
            auto const expected = directConvolution(input.channel(c), input.frameCount(), mono.channel(0), 3000);
            EXPECT_LT(worstDifference(output.channel(c), expected), 1e-4f) << c;
        }
    }
}

// Sides that are equal, then apart, then equal again for longer than the convolver's state
// reaches back: a mono response copies the first side's output only once the second's own
// echoes of its different past have died away, and a stereo one reads the first side's input
// spectra only then; every side still equals its own direct convolution throughout.
TEST(Convolver, SidesThatPartAndMeetAgainEqualEachSideConvolvedAlone) {
    auto input = noiseBuffer(2, 24000, 41);
    std::copy_n(input.channel(0), 6000, input.channel(1));
    std::copy_n(input.channel(0) + 9000, 15000, input.channel(1) + 9000);
    for (std::uint64_t const responseChannels : {1, 2}) {
        auto const response = noiseBuffer(responseChannels, 5000, 42, 0.0005f);
        std::vector<float> expected[2];
        for (std::uint64_t c = 0; c < 2; ++c)
            expected[c] = directConvolution(input.channel(c), input.frameCount(),
                                            response.channel(c % responseChannels), 5000);
        auto const kernel = kernelOf(response);
        for (std::uint64_t blockFrames : {37, 512}) {
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(testing::Message() << responseChannels << " response channels, blocks of " << blockFrames
                                                << (inPlace ? ", in place" : ""));
                AudioBuffer const output = convolvedInBlocks(kernel, input, blockFrames, inPlace);
                for (std::uint64_t c = 0; c < 2; ++c)
                    EXPECT_LT(worstDifference(output.channel(c), expected[c]), 2e-4f) << c;
            }
        }
    }
}

// Blocks of several whole head partitions take their transforms and sums in one batch,
// and partial partitions the partition-by-partition way: blocks of mixed sizes move
// between the two at every fill of the partition, over responses shorter than a batch,
// exactly a head, and head plus tail. A mono response on sides that are equal for a while
// crosses the batches too, before and after the second side takes its own state.
TEST(Convolver, BatchesOfWholePartitionsEqualDirectConvolutionForMixedBlocks) {
    std::uint64_t const pattern[] = {512, 37, 128, 1000, 64, 4096, 1, 700, 192, 63, 2048};
    auto input = noiseBuffer(2, 14000, 21);
    std::copy_n(input.channel(0), 6000, input.channel(1));
    for (std::uint64_t const taps : {1, 40, 64, 130, 1000, 1024, 1100, 3000}) {
        SCOPED_TRACE(testing::Message() << taps << " taps");
        auto const mono = noiseBuffer(1, taps, 22, 0.001f);
        Convolver convolver;
        convolver.prepare(kernelOf(mono), 2);
        AudioBuffer output(2, input.frameCount());
        std::uint64_t start = 0;
        for (std::size_t b = 0; start < input.frameCount(); ++b) {
            std::uint64_t const frames = std::min(pattern[b % std::size(pattern)], input.frameCount() - start);
            kv::test::AudioThreadScope audio("Convolver::process");
            convolver.process(input.block().subBlock(start, frames), output.block().subBlock(start, frames));
            start += frames;
        }
        for (std::uint64_t c = 0; c < 2; ++c) {
            auto const expected = directConvolution(input.channel(c), input.frameCount(), mono.channel(0), taps);
            EXPECT_LT(worstDifference(output.channel(c), expected), 1e-4f) << c;
        }
    }
}

TEST(Convolver, ConvolvesOnlyTheCommonChannelsAndSilencesTheRest) {
    auto const response = noiseBuffer(2, 100, 6);
    auto const input = noiseBuffer(2, 256, 7);
    Convolver convolver;
    convolver.prepare(kernelOf(response), 2);
    AudioBuffer output(4, 256);
    for (std::uint64_t c = 0; c < 4; ++c) std::fill_n(output.channel(c), 256, 5.0f);
    {
        kv::test::AudioThreadScope audio("Convolver::process");
        convolver.process(input.block(), output.block());
    }
    auto const expected = directConvolution(input.channel(1), 256, response.channel(1), 100);
    EXPECT_LT(worstDifference(output.channel(1), expected), 1e-4f);
    for (std::uint64_t c = 2; c < 4; ++c)
        for (std::uint64_t t = 0; t < 256; ++t) ASSERT_EQ(output.channel(c)[t], 0.0f) << "channel " << c;
}

TEST(Convolver, ZeroFramesLeaveTheOutputUntouched) {
    auto const response = noiseBuffer(1, 100, 8);
    Convolver convolver;
    convolver.prepare(kernelOf(response), 1);
    AudioBuffer input(1, 16), output(1, 16);
    std::fill_n(output.channel(0), 16, 5.0f);
    convolver.process(input.block().subBlock(0, 0), output.block());
    EXPECT_EQ(output.channel(0)[0], 5.0f);
}

TEST(Convolver, ResetEqualsAFreshConvolver) {
    auto const response = noiseBuffer(1, 2000, 9, 0.002f);
    auto const input = noiseBuffer(1, 3000, 10);
    auto const kernel = kernelOf(response);
    Convolver used, fresh;
    used.prepare(kernel, 1);
    fresh.prepare(kernel, 1);
    AudioBuffer scrap(1, 3000), afterReset(1, 3000), expected(1, 3000);
    runInBlocks(used, input, scrap, 100);
    {
        kv::test::AudioThreadScope audio("Convolver::reset");
        used.reset();
    }
    runInBlocks(used, input, afterReset, 64);
    runInBlocks(fresh, input, expected, 64);
    for (std::uint64_t t = 0; t < 3000; ++t) ASSERT_EQ(afterReset.channel(0)[t], expected.channel(0)[t]) << t;
}

// The kernel of a block without channels has one channel whose head partition size is 0:
// the chunk loop must not spin on it, and the output is silence, as for an empty response
// or no kernel at all. So is a kernel whose channel list was emptied after it was built.
TEST(Convolver, EmptyOrMissingKernelsGiveSilence) {
    AudioBuffer noChannels(0, 0), noFrames(2, 0);
    auto const emptied = std::make_shared<ConvolutionKernel>(noiseBuffer(1, 100, 13).block());
    emptied->channels.clear();
    struct Case {
        char const* name;
        std::shared_ptr<ConvolutionKernel const> kernel;
        std::uint64_t channels;
    };
    Case const cases[] = {
        {"no kernel", nullptr, 2},
        {"no channels prepared", kernelOf(noFrames), 0},
        {"empty response", kernelOf(noFrames), 2},
        {"block without channels", kernelOf(noChannels), 2},
        {"kernel without channel entries", emptied, 2},
    };
    auto const input = noiseBuffer(2, 300, 11);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Convolver convolver;
        convolver.prepare(c.kernel, c.channels);
        AudioBuffer output(2, 300);
        std::fill_n(output.channel(0), 300, 5.0f);
        std::fill_n(output.channel(1), 300, 5.0f);
        runInBlocks(convolver, input, output, 100);
        for (std::uint64_t ch = 0; ch < 2; ++ch)
            for (std::uint64_t t = 0; t < 300; ++t) ASSERT_EQ(output.channel(ch)[t], 0.0f) << ch << ", " << t;
    }
}

}  // namespace
