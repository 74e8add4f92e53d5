#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "AudioThreadGuard.h"
#include "TestSignals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/dsp/HalfBand.h"
#include "kv/dsp/Oversampler.h"

namespace {

using kv::AudioBuffer;
using kv::dsp::BasicOversampler;
using kv::dsp::Float4Scalar;
using kv::dsp::Float4Vector;
using kv::dsp::Oversampler;
using kv::dsp::OversamplingQuality;

AudioBuffer bufferOf(std::vector<std::vector<float>> const& channels) {
    AudioBuffer buffer(channels.size(), channels.empty() ? 0 : channels[0].size());
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer.channel(c));
    return buffer;
}

/// Runs `input` up and down in blocks, with `inside` applied to every oversampled block.
template <typename Lane4, typename Inside>
AudioBuffer roundTrip(BasicOversampler<Lane4>& oversampler, AudioBuffer const& input,
                      std::uint64_t blockFrames, Inside&& inside) {
    AudioBuffer output(input.channelCount(), input.frameCount());
    for (std::uint64_t start = 0; start < input.frameCount(); start += blockFrames) {
        std::uint64_t const frames = std::min(blockFrames, input.frameCount() - start);
        kv::test::AudioThreadScope audio("upsample, processing and downsample");
        kv::AudioBlock const high = oversampler.upsample(input.block().subBlock(start, frames));
        inside(high, start * oversampler.factor());
        oversampler.downsample(output.block().subBlock(start, frames));
    }
    return output;
}

auto const nothing = [](kv::AudioBlock, std::uint64_t) {};

TEST(Oversampler, RoundsTheFactorAndBuildsOneStagePerDoubling) {
    struct Case {
        std::uint64_t requested, factor;
    };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 4}, Case{5, 4}, Case{6, 4},
                   Case{7, 4}, Case{8, 8}, Case{16, 8}}) {
        SCOPED_TRACE(c.requested);
        Oversampler oversampler;
        oversampler.prepare(2, 64, c.requested, OversamplingQuality::standard);
        EXPECT_EQ(oversampler.factor(), c.factor);
        EXPECT_EQ(oversampler.stages(), static_cast<std::uint64_t>(std::countr_zero(c.factor)));
    }
    // Each quality's attenuation and first transition, widened for the later stages.
    struct Sections {
        OversamplingQuality quality;
        std::uint64_t perStage[3];
    };
    for (Sections c :
         {Sections{OversamplingQuality::low, {6, 4, 4}}, Sections{OversamplingQuality::standard, {10, 6, 6}},
          Sections{OversamplingQuality::high, {14, 8, 6}}, Sections{OversamplingQuality{9}, {10, 6, 6}}}) {
        SCOPED_TRACE(testing::Message() << "quality " << int(c.quality));
        Oversampler oversampler;
        oversampler.prepare(1, 64, 8, c.quality);
        for (std::uint64_t stage = 0; stage < 3; ++stage)
            EXPECT_EQ(oversampler.sectionsOfStage(stage), c.perStage[stage]) << "stage " << stage;
    }
}

TEST(Oversampler, FactorOneOnlyCopies) {
    Oversampler oversampler;
    oversampler.prepare(2, 64, 1, OversamplingQuality::standard);
    EXPECT_EQ(oversampler.latencySamples(), 0.0);
    auto const input = bufferOf({kv::test::sine(1000, 48000, 64), kv::test::sine(300, 48000, 64)});
    AudioBuffer output(2, 64);
    auto const high = oversampler.upsample(input.block());
    ASSERT_EQ(high.frameCount, 64u);
    ASSERT_EQ(high.channelCount, 2u);
    for (std::uint64_t t = 0; t < 64; ++t) EXPECT_EQ(high.sample(1, t), input.channel(1)[t]);
    oversampler.downsample(output.block());
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t t = 0; t < 64; ++t) EXPECT_EQ(output.channel(c)[t], input.channel(c)[t]);
}

// The measured latency is the group delay at low frequencies: a 50 Hz sine comes out shifted
// by just that many samples. The delay of an all-pass cascade is no whole number.
TEST(Oversampler, MeasuredLatencyIsTheDelayOfLowFrequencies) {
    for (OversamplingQuality quality :
         {OversamplingQuality::low, OversamplingQuality::standard, OversamplingQuality::high}) {
        for (std::uint64_t factor : {2, 4, 8}) {
            SCOPED_TRACE(testing::Message() << "quality " << int(quality) << ", factor " << factor);
            Oversampler oversampler;
            oversampler.prepare(1, 256, factor, quality);
            double const latency = oversampler.latencySamples();
            EXPECT_GT(latency, 1.0);
            EXPECT_LT(latency, 20.0);
            EXPECT_NE(latency, std::round(latency));

            constexpr double rate = 48000, frequency = 50;
            auto const output =
                roundTrip(oversampler, bufferOf({kv::test::sine(frequency, rate, 24000)}), 256, nothing);
            // Fit sin(ωt − φ) over the second half: φ/ω is the delay.
            double s = 0, c = 0;
            for (std::uint64_t t = 12000; t < 24000; ++t) {
                double const w = 2 * std::numbers::pi * frequency * double(t) / rate;
                s += output.channel(0)[t] * std::sin(w);
                c += output.channel(0)[t] * std::cos(w);
            }
            double const delay = std::atan2(-c, s) / (2 * std::numbers::pi * frequency / rate);
            EXPECT_NEAR(delay, latency, 0.1);
        }
    }
}

// The images of an up-sampled tone and the content a nonlinear stage creates above the base
// band must stay below each quality's stop band.
TEST(Oversampler, RejectsImagesAndAliasesByTheStopBand) {
    struct Case {
        OversamplingQuality quality;
        double limitDb;
    };
    for (Case q : {Case{OversamplingQuality::low, -68}, Case{OversamplingQuality::standard, -95},
                   Case{OversamplingQuality::high, -110}}) {
        SCOPED_TRACE(int(q.quality));
        constexpr double rate = 48000;
        Oversampler oversampler;
        oversampler.prepare(1, 512, 2, q.quality);
        // A 5 kHz tone at 96 kHz has its image at 91 kHz, which is 5 kHz below the new Nyquist
        // on the other side: measure what lies at 43 kHz (48 − 5) in the oversampled block.
        std::vector<float> high;
        high.reserve(2 * 9600);
        roundTrip(oversampler, bufferOf({kv::test::sine(5000, rate, 9600)}), 512,
                  [&](kv::AudioBlock block, std::uint64_t) {
                      high.insert(high.end(), block.channel(0), block.channel(0) + block.frameCount);
                  });
        // A Hann window keeps the strong tone's leakage far below the stop band.
        double s = 0, c = 0, weights = 0;
        std::size_t const first = 2000, count = high.size() - first;
        for (std::size_t i = 0; i < count; ++i) {
            double const window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(count));
            double const w = 2 * std::numbers::pi * 43000 * double(first + i) / (2 * rate);
            s += window * high[first + i] * std::sin(w);
            c += window * high[first + i] * std::cos(w);
            weights += window;
        }
        double const image = 2 * std::hypot(s, c) / weights;
        EXPECT_LT(kv::test::toDb(image), q.limitDb);

        // A 40 kHz tone made inside (above the base Nyquist of 24 kHz) must not fold back.
        oversampler.reset();
        auto const folded =
            roundTrip(oversampler, AudioBuffer(1, 9600), 512, [](kv::AudioBlock block, std::uint64_t at) {
                for (std::uint64_t t = 0; t < block.frameCount; ++t)
                    block.channel(0)[t] =
                        static_cast<float>(std::sin(2 * std::numbers::pi * 40000 * double(at + t) / 96000));
            });
        double energy = 0;
        for (std::uint64_t t = 1000; t < 9600; ++t)
            energy += double(folded.channel(0)[t]) * folded.channel(0)[t];
        EXPECT_LT(10 * std::log10(2 * energy / 8600), q.limitDb);
    }
}

TEST(Oversampler, PassesTheAudioBandAtEveryFactor) {
    for (std::uint64_t factor : {2, 4, 8}) {
        SCOPED_TRACE(factor);
        Oversampler oversampler;
        oversampler.prepare(1, 128, factor, OversamplingQuality::standard);
        auto const output =
            roundTrip(oversampler, bufferOf({kv::test::sine(10000, 48000, 9600)}), 128, nothing);
        double energy = 0.0;
        for (std::uint64_t t = 4800; t < 9600; ++t)
            energy += double(output.channel(0)[t]) * output.channel(0)[t];
        double const gain = std::sqrt(2.0 * energy / 4800.0);
        EXPECT_NEAR(kv::test::toDb(gain), 0.0, 0.01);
    }
}

// Vector and scalar lanes, and every channel whether paired or alone, give identical
// samples.
TEST(Oversampler, ChannelsAndLaneTypesAgreeExactly) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<std::vector<float>> channels(3, std::vector<float>(2000));
    for (auto& channel : channels)
        for (auto& v : channel) v = dist(rng);
    auto const input = bufferOf(channels);
    auto const squash = [](kv::AudioBlock block, std::uint64_t) {
        for (std::uint64_t c = 0; c < block.channelCount; ++c)
            for (std::uint64_t t = 0; t < block.frameCount; ++t)
                block.channel(c)[t] = std::tanh(3.0f * block.channel(c)[t]);
    };
    Oversampler vector;
    BasicOversampler<Float4Scalar> scalar;
    vector.prepare(3, 300, 4, OversamplingQuality::high);
    scalar.prepare(3, 300, 4, OversamplingQuality::high);
    EXPECT_EQ(vector.latencySamples(), scalar.latencySamples());
    auto const fromVector = roundTrip(vector, input, 300, squash);
    auto const fromScalar = roundTrip(scalar, input, 300, squash);
    for (std::uint64_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        Oversampler alone;
        alone.prepare(1, 300, 4, OversamplingQuality::high);
        AudioBuffer single(1, 2000);
        std::copy_n(input.channel(c), 2000, single.channel(0));
        auto const fromAlone = roundTrip(alone, single, 300, squash);
        for (std::uint64_t t = 0; t < 2000; ++t) {
            ASSERT_EQ(fromVector.channel(c)[t], fromScalar.channel(c)[t]) << t;
            ASSERT_EQ(fromVector.channel(c)[t], fromAlone.channel(0)[t]) << t;
        }
    }
}

/// The oversampler in its plainest form, one sample at a time through each stage's
/// `Stage::run`: what any faster schedule of the same filters must match bit for bit.
template <typename Lane4>
class OneSampleOversampler {
public:
    using Stage = typename BasicOversampler<Lane4>::Stage;

    OneSampleOversampler(std::uint64_t channelCount, std::uint64_t factor, OversamplingQuality quality)
        : channels(channelCount) {
        auto const [attenuation, transition] = quality == OversamplingQuality::low    ? std::pair{70.0, 0.06}
                                               : quality == OversamplingQuality::high ? std::pair{120.0, 0.015}
                                                                                      : std::pair{100.0, 0.03};
        for (std::uint64_t j = 0; (std::uint64_t{2} << j) <= factor; ++j) {
            auto const c = kv::dsp::designHalfBand(attenuation, 0.25 - (0.25 - transition) / double(1u << j));
            Stage stage;
            for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
                auto const even = static_cast<float>(c[i]), odd = static_cast<float>(c[i + 1]);
                stage.coefficients.push_back(Lane4(even, odd, even, odd));
            }
            stage.xState.assign(stage.coefficients.size(), Lane4{});
            stage.yState.assign(stage.coefficients.size(), Lane4{});
            stages.push_back(stage);
        }
        up.assign((channels + 1) / 2, stages);
        down.assign((channels + 1) / 2, stages);
    }

    /// One block: `high` gets the oversampled channels, `inside` may change them, the
    /// result goes to `out`.
    template <typename Inside>
    void block(std::vector<std::vector<float>> const& in, std::vector<std::vector<float>>& out, Inside&& inside) {
        std::vector<std::vector<float>> high = in;
        for (std::size_t i = 0; i < stages.size(); ++i) {
            for (std::size_t p = 0; 2 * p < channels; ++p) {
                bool const second = 2 * p + 1 < channels;
                std::vector<float> const a = high[2 * p], b = second ? high[2 * p + 1] : std::vector<float>(a.size());
                high[2 * p].resize(2 * a.size());
                if (second) high[2 * p + 1].resize(2 * a.size());
                for (std::size_t t = 0; t < a.size(); ++t) {
                    float lanes[4];
                    up[p][i].run(Lane4(a[t], a[t], b[t], b[t])).store(lanes);
                    high[2 * p][2 * t] = lanes[0];
                    high[2 * p][2 * t + 1] = lanes[1];
                    if (second) {
                        high[2 * p + 1][2 * t] = lanes[2];
                        high[2 * p + 1][2 * t + 1] = lanes[3];
                    }
                }
                flush(up[p][i]);
            }
        }
        inside(high);
        for (std::size_t i = stages.size(); i-- > 0;) {
            for (std::size_t p = 0; 2 * p < channels; ++p) {
                bool const second = 2 * p + 1 < channels;
                std::vector<float> const a = high[2 * p], b = second ? high[2 * p + 1] : std::vector<float>(a.size());
                std::size_t const half = a.size() / 2;
                high[2 * p].resize(half);
                if (second) high[2 * p + 1].resize(half);
                for (std::size_t t = 0; t < half; ++t) {
                    float lanes[4];
                    down[p][i].run(Lane4(a[2 * t + 1], a[2 * t], b[2 * t + 1], b[2 * t])).store(lanes);
                    high[2 * p][t] = (lanes[0] + lanes[1]) * 0.5f;
                    if (second) high[2 * p + 1][t] = (lanes[2] + lanes[3]) * 0.5f;
                }
                flush(down[p][i]);
            }
        }
        out = high;
    }

private:
    /// After every block: states that are tiny or not finite become exact zeros.
    static void flush(Stage& stage) {
        for (auto* states : {&stage.xState, &stage.yState})
            for (Lane4& state : *states) {
                float lanes[4];
                state.store(lanes);
                for (float& lane : lanes)
                    if (!(std::abs(lane) >= 1e-15f && std::abs(lane) <= std::numeric_limits<float>::max()))
                        lane = 0.0f;
                state = Lane4(lanes[0], lanes[1], lanes[2], lanes[3]);
            }
    }

    std::uint64_t channels;
    std::vector<Stage> stages;
    std::vector<std::vector<Stage>> up, down;
};

/// Equal bits, or both NaN (whose payload no schedule promises).
bool sameSample(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// However the oversampler schedules its filters (a lone channel may run all its stages at
// once, sections and stages side by side in wide vectors), each of its two four-lane
// instantiations puts out exactly what the one-sample form does on that lane type: for
// every quality and factor, a lone channel and a pair with a lone third, blocks shorter and
// longer than a stage's chain, a NaN made inside, and tails that decay into the flush.
template <typename Lane4>
void matchesTheOneSampleForm() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    constexpr std::uint64_t blocks[] = {1, 5, 64, 2, 17, 300, 3, 128, 9, 256};
    for (OversamplingQuality quality :
         {OversamplingQuality::low, OversamplingQuality::standard, OversamplingQuality::high})
        for (std::uint64_t factor : {2, 4, 8})
            for (std::uint64_t channels : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "quality " << int(quality) << ", factor " << factor << ", "
                                                << channels << " channels");
                BasicOversampler<Lane4> oversampler;
                oversampler.prepare(channels, 300, factor, quality);
                OneSampleOversampler<Lane4> reference(channels, factor, quality);
                std::uint64_t frame = 0;
                for (std::size_t round = 0; round < 3; ++round)
                    for (std::uint64_t frames : blocks) {
                        // Noise, then from the second round on long stretches of silence
                        // that end every tail in the flush.
                        bool const quiet = round > 0 && (frame / 700) % 2 == 1;
                        std::vector<std::vector<float>> in(channels, std::vector<float>(frames));
                        for (auto& channel : in)
                            for (float& v : channel) v = quiet ? 0.0f : dist(rng);
                        bool const poisoned = round == 1 && frames == 17;
                        auto const inside = [&](auto&& sample, std::uint64_t c, std::uint64_t t) {
                            sample = std::tanh(3.0f * sample);
                            if (poisoned && c == channels - 1 && t == 5) sample = NAN;
                        };
                        std::vector<std::vector<float>> expected;
                        reference.block(in, expected, [&](std::vector<std::vector<float>>& high) {
                            for (std::uint64_t c = 0; c < channels; ++c)
                                for (std::uint64_t t = 0; t < high[c].size(); ++t) inside(high[c][t], c, t);
                        });
                        AudioBuffer input = bufferOf(in), output(channels, frames);
                        {
                            kv::test::AudioThreadScope audio("upsample, processing and downsample");
                            kv::AudioBlock const high = oversampler.upsample(input.block());
                            for (std::uint64_t c = 0; c < channels; ++c)
                                for (std::uint64_t t = 0; t < high.frameCount; ++t)
                                    inside(high.channel(c)[t], c, t);
                            oversampler.downsample(output.block());
                        }
                        for (std::uint64_t c = 0; c < channels; ++c)
                            for (std::uint64_t t = 0; t < frames; ++t)
                                ASSERT_TRUE(sameSample(output.channel(c)[t], expected[c][t]))
                                    << "channel " << c << ", frame " << frame + t << ": " << output.channel(c)[t]
                                    << " against " << expected[c][t];
                        frame += frames;
                    }
            }
}

TEST(Oversampler, VectorLanesMatchTheOneSampleFormBitForBit) {
    matchesTheOneSampleForm<Float4Vector>();
}

TEST(Oversampler, ScalarLanesMatchTheOneSampleFormBitForBit) {
    matchesTheOneSampleForm<Float4Scalar>();
}

TEST(Oversampler, CutsLongBlocksAndExtraChannels) {
    Oversampler oversampler;
    oversampler.prepare(1, 64, 4, OversamplingQuality::standard);
    AudioBuffer input(2, 100);
    kv::test::AudioThreadScope audio("Oversampler::upsample");
    auto const high = oversampler.upsample(input.block());
    EXPECT_EQ(high.frameCount, 256u);
    EXPECT_EQ(high.channelCount, 1u);
}

TEST(Oversampler, ResetEqualsAFreshOversampler) {
    Oversampler used, fresh;
    used.prepare(2, 128, 8, OversamplingQuality::standard);
    fresh.prepare(2, 128, 8, OversamplingQuality::standard);
    auto const input = bufferOf({kv::test::sine(3000, 48000, 1000), kv::test::sine(700, 48000, 1000)});
    roundTrip(used, input, 128, nothing);
    {
        kv::test::AudioThreadScope audio("Oversampler::reset");
        used.reset();
    }
    EXPECT_EQ(used.latencySamples(), fresh.latencySamples());
    auto const a = roundTrip(used, input, 128, nothing), b = roundTrip(fresh, input, 128, nothing);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t t = 0; t < 1000; ++t) ASSERT_EQ(a.channel(c)[t], b.channel(c)[t]);
}

// Decaying filter states are flushed to exact zeros well before they would reach
// subnormal numbers: left alone, the slowest sections are still near 1e-28 when the
// check starts, and reach subnormals thousands of samples later.
TEST(Oversampler, DecayingStatesEndInExactSilence) {
    for (std::uint64_t factor : {2, 8}) {
        SCOPED_TRACE(factor);
        Oversampler oversampler;
        oversampler.prepare(1, 256, factor, OversamplingQuality::high);
        std::vector<float> signal = kv::test::sine(1000, 48000, 3000);
        signal.resize(3000 + 5000, 0.0f);
        auto const output = roundTrip(oversampler, bufferOf({signal}), 256, nothing);
        for (std::uint64_t t = 7000; t < 8000; ++t) ASSERT_EQ(output.channel(0)[t], 0.0f) << t;
    }
}

// One NaN or infinite sample (from the input, or made by the processing inside) must not
// leave the filters NaN for good: after a block of silence the channel plays exactly as a
// fresh oversampler would, and the other channel of the pair is not disturbed at all.
TEST(Oversampler, RecoversFromNaNAndInfiniteSamples) {
    struct Case {
        char const* name;
        float bad;
        bool inside;
    };
    for (Case c : {Case{"NaN input", NAN, false}, Case{"infinite input", INFINITY, false},
                   Case{"NaN made inside", NAN, true}, Case{"infinity made inside", -INFINITY, true}}) {
        SCOPED_TRACE(c.name);
        constexpr std::uint64_t blockFrames = 128;
        Oversampler hit, fresh;
        hit.prepare(2, blockFrames, 4, OversamplingQuality::standard);
        fresh.prepare(2, blockFrames, 4, OversamplingQuality::standard);
        auto const left = kv::test::sine(700, 48000, 1024), right = kv::test::sine(300, 48000, 1024);
        // Block 0 carries the bad sample on the left, block 1 is silent on the left, and from
        // block 2 on both oversamplers see the same left signal.
        auto damaged = bufferOf({left, right});
        std::fill_n(damaged.channel(0), 2 * blockFrames, 0.0f);
        if (!c.inside) damaged.channel(0)[40] = c.bad;
        auto const fromHit =
            roundTrip(hit, damaged, blockFrames, [&](kv::AudioBlock block, std::uint64_t at) {
                if (c.inside && at == 0) block.channel(0)[77] = c.bad;
            });
        auto clean = bufferOf({left, right});
        std::fill_n(clean.channel(0), 2 * blockFrames, 0.0f);
        auto const fromFresh = roundTrip(fresh, clean, blockFrames, nothing);
        for (std::uint64_t t = 0; t < 1024; ++t)
            ASSERT_EQ(fromHit.channel(1)[t], fromFresh.channel(1)[t]) << t;
        for (std::uint64_t t = 2 * blockFrames; t < 1024; ++t)
            ASSERT_EQ(fromHit.channel(0)[t], fromFresh.channel(0)[t]) << t;
    }
}

}  // namespace
