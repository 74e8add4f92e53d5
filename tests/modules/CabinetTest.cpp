/*
 * Checks the cabinet module by playing signals through it and comparing the output sample by
 * sample with values worked out by hand. Cabs are put in two slots, either as impulse responses or
 * as cab models, and the tests follow the fades between cabs and dry signal, the blend, balance,
 * delay, polarity and cut filters. A second group calls fitImpulseResponse directly to check
 * trimming, the one-second limit and the energy scaling. preparedCab sets parameters and assets
 * before prepare, and most tests then compare only samples after the 30 ms fade-in, which is 1440
 * samples at 48 kHz.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "Measures.h"
#include "ModuleRunner.h"
#include "kv/assets/AudioAsset.h"
#include "kv/base/Json.h"
#include "kv/cab/CabModelAsset.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/cab/Cabinet.h"

namespace {

using kv::modules::Cabinet;
using kv::test::Channels;
using kv::test::renderInPlace;
using Cab = kv::ModuleInstanceOf<Cabinet>;

// The block size the cabs are prepared with; no test renders with a larger one.
constexpr std::uint64_t block = 256;

// The buffer takes its length from the first channel, so there must be at least one, and no other
// may be longer.
std::shared_ptr<kv::Asset const> impulseResponse(Channels const& channels, double rate) {
    kv::AudioBuffer audio(channels.size(), channels.front().size());
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), audio.channel(c));
    return std::make_shared<kv::AudioAsset>(std::move(audio), rate, rate);
}

/// A response that only delays by `frames` (unit energy, so fitting keeps it as it is).
std::shared_ptr<kv::Asset const> delayResponse(std::uint64_t frames, double rate) {
    // The impulse is the last sample, so trimming after the last loud sample keeps the whole
    // delay.
    std::vector<float> ir(frames + 1, 0.0f);
    ir[frames] = 1.0f;
    return impulseResponse({ir}, rate);
}

// EXPECT and value_or are used because a function that returns a value cannot use ASSERT: a model
// that fails to parse is reported, and an empty one is returned in its place.
std::shared_ptr<kv::Asset const> cabModel() {
    std::string error;
    auto model = kv::cab::CabModel::fromJson(kv::json::parse(R"({
        "name": "Test 2x12",
        "speaker": {"coneDiameter": 0.3, "response": [[70, -12], [120, 0], [2500, 0], [5000, -18]]},
        "box": {"back": "closed", "depth": 0.25}})"),
                                             error);
    EXPECT_TRUE(model) << error;
    return std::make_shared<kv::cab::CabModelAsset>(model.value_or(kv::cab::CabModel{}));
}

/// A cabinet with its parameters set up before it is prepared (so that nothing glides).
std::unique_ptr<Cab> preparedCab(double rate, std::shared_ptr<kv::Asset const> a = {},
                                 std::shared_ptr<kv::Asset const> b = {},
                                 std::function<void(Cabinet::Params&)> const& setup = {}) {
    // The order matters: a parameter changed after prepare would glide to its value and blur the
    // expected samples. A null asset leaves its slot empty.
    auto cab = std::make_unique<Cab>();
    if (setup) setup(cab->moduleObject().params);
    cab->setAsset(0, std::move(a));
    cab->setAsset(1, std::move(b));
    cab->prepare(kv::ProcessSpec{rate, block, 2, 2});
    return cab;
}

/// Two different signals for the two sides.
Channels stereoNote(double rate, std::uint64_t frames) {
    // The sides differ in both pitch and level, so swapped or mixed channels cannot pass
    // unnoticed.
    return {kv::test::sine(220.0, rate, frames, 0.5), kv::test::sine(330.0, rate, frames, 0.25)};
}

std::uint64_t thirtyMs(double rate) {
    return static_cast<std::uint64_t>(std::floor(0.03 * rate));
}

/// The module's response to a unit impulse sent after the slots' fades are over.
Channels playedResponse(Cab& cab, double rate, std::uint64_t frames) {
    // One block more than the fade needs: 1440 + 256 = 1696 samples at 48 kHz. The lead-in is
    // silent, so the fading itself leaves nothing in the result.
    std::uint64_t const settle = thirtyMs(rate) + block;
    Channels in(2, std::vector<float>(settle + frames, 0.0f));
    in[0][settle] = in[1][settle] = 1.0f;
    Channels out = renderInPlace(cab, in, 2, block);
    // Drops the lead-in, so index 0 is the moment of the impulse and the rest lines up with the
    // kernel.
    for (auto& channel : out)
        channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(settle));
    return out;
}

TEST(Cabinet, DescribesTwoSlotsOfImpulseResponsesOrCabModels) {
    Cab cab;
    ASSERT_EQ(cab.info().slots.size(), 2u);
    EXPECT_EQ(cab.info().slots[1].name, "Cab B");
    EXPECT_EQ(
        std::vector<std::string_view>(cab.info().slots[0].kinds.begin(), cab.info().slots[0].kinds.end()),
        (std::vector<std::string_view>{"ir", "cab"}));
    // Matches the one second at which a long response is cut.
    EXPECT_EQ(cab.tailSeconds(), 1.0);
    std::vector<std::string_view> shaping;
    // Changing one of these parameters means the asset is built again, so a parameter flagged this
    // way must not be open to automation. The expected list also fixes their order, slot A before
    // slot B.
    for (kv::Param const* p : cab.params())
        if (p->flags.shapesAssets) {
            shaping.push_back(p->id);
            EXPECT_FALSE(p->flags.automatable) << p->id;
        }
    EXPECT_EQ(shaping, (std::vector<std::string_view>{"micPositionA", "micDistanceA", "micPositionB",
                                                      "micDistanceB"}));
    // Pins 'bypass' as the last parameter, after the module's own.
    EXPECT_EQ(cab.params()[cab.params().size() - 1]->id, "bypass");
}

// The cuts shape only the cabs: without one, not even they touch the signal.
TEST(Cabinet, WithoutACabTheOutputIsExactlyTheInput) {
    // The cuts are set where they would plainly alter notes at 220 and 330 Hz, and the comparison
    // is exact, so even a neutral filter or a gain rounded slightly off 1 would fail.
    for (double rate : {44100.0, 48000.0}) {
        auto cab = preparedCab(rate);
        cab->moduleObject().params.lowCut.setValue(200);
        cab->moduleObject().params.highCut.setValue(3000);
        Channels const in = stereoNote(rate, 3000);
        EXPECT_EQ(renderInPlace(*cab, in, 2, block), in);
        // A one-channel input is heard on both sides.
        Channels const out = renderInPlace(*cab, {in[0]}, 2, block);
        EXPECT_EQ(out[0], in[0]);
        EXPECT_EQ(out[1], in[0]);
    }
}

// The first cab: the dry signal fades out linearly over 30 ms while the cab fades in; a
// second cab crossfades from the first over 30 ms; emptying the slot fades the cab to
// silence and the dry signal back in.
TEST(Cabinet, CabsFadeInReplaceAndLeaveOverThirtyMilliseconds) {
    constexpr double rate = 48000;
    // The events lie 3072 and 4096 samples apart, well over the 1440 of a fade, so each change
    // starts from a settled state and the formulas need only two signals at a time.
    constexpr std::uint64_t length = 1440, first = 1024, second = 4096, gone = 8192;
    auto cab = preparedCab(rate);
    Channels const in = stereoNote(rate, 12288);
    Channels const out = renderInPlace(*cab, in, 2, block,
                                      {{first, [&] { cab->setAsset(0, delayResponse(10, rate)); }},
                                       {second, [&] { cab->setAsset(0, delayResponse(20, rate)); }},
                                       {gone, [&] { cab->setAsset(0, nullptr); }}});
    // A new cab's convolver starts empty: its first `delay` samples after `arrival` are silent.
    auto x = [&](std::size_t c, std::uint64_t i, std::uint64_t delay, std::uint64_t arrival) {
        // With delay 10 and arrival 1024, sample 1033 reads silence and sample 1034 is the first
        // to hear in[1024]. The subtraction is unsigned but cannot wrap, since `i` is at least
        // 1024 wherever this is used.
        return i - delay >= arrival ? in[c][i - delay] : 0.0f;
    };
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::uint64_t i = 0; i < first; ++i) ASSERT_EQ(out[c][i], in[c][i]);
        for (std::uint64_t k = 0; k < second - first; ++k) {
            std::uint64_t const i = first + k;
            // The two gains are one sample out of step: at k = 0 the cab is still at 0 while the
            // dry signal is already at 1439/1440, and at k = 1439 the dry signal reaches 0 with
            // the cab at 1439/1440.
            double const cabIn = k < length ? static_cast<double>(k) / length : 1.0;
            double const dry = k < length ? 1.0 - static_cast<double>(k + 1) / length : 0.0;
            ASSERT_NEAR(out[c][i], dry * in[c][i] + cabIn * x(c, i, 10, first), 5e-5)
                << "channel " << c << ", " << k;
        }
        for (std::uint64_t k = 0; k < gone - second; ++k) {
            std::uint64_t const i = second + k;
            // Between two cabs the gains add up to exactly 1: the old one runs from 1 at k = 0 to
            // 1/1440 at k = 1439, and the new one takes the rest.
            double const old = k < length ? static_cast<double>(length - k) / length : 0.0;
            ASSERT_NEAR(out[c][i], old * x(c, i, 10, first) + (1.0 - old) * x(c, i, 20, second), 5e-5)
                << "channel " << c << ", " << k;
        }
        for (std::uint64_t k = 0; k < length; ++k) {
            std::uint64_t const i = gone + k;
            // Leaving mirrors arriving: the cab is still at full level at k = 0, when the dry
            // signal has already begun at 1/1440.
            double const old = static_cast<double>(length - k) / length;
            double const dry = static_cast<double>(k + 1) / length;
            ASSERT_NEAR(out[c][i], old * x(c, i, 20, second) + dry * in[c][i], 5e-5)
                << "channel " << c << ", " << k;
        }
        // Exact again, not just near: once the fade is over, the output must be the plain copy of
        // the input.
        for (std::uint64_t i = gone + length; i < in[c].size(); ++i) ASSERT_EQ(out[c][i], in[c][i]);
    }
}

TEST(Cabinet, SlotBAloneAtBlendZeroIsSilentOnceTheDrySignalHasFaded) {
    constexpr double rate = 48000;
    // Only slot B is filled, and the blend keeps its default. A filled slot is enough to fade out
    // the dry signal, even if the blend lets nothing of that cab through.
    auto cab = preparedCab(rate, {}, delayResponse(0, rate));
    Channels const in = stereoNote(rate, 4096);
    Channels const out = renderInPlace(*cab, in, 2, block);
    for (std::size_t c = 0; c < 2; ++c) {
        // The dry gain at sample k is 1 - (k + 1) / 1440, so sample 100 stands at 1 - 101/1440,
        // about 0.93.
        EXPECT_NEAR(out[c][100], in[c][100] * (1.0 - 101.0 / 1440), 1e-6);
        // Sample 1439 is the first with a dry gain of 0; from there the output must be exact
        // silence.
        for (std::uint64_t i = 1439; i < in[c].size(); ++i) ASSERT_EQ(out[c][i], 0.0f) << i;
    }
}

TEST(Cabinet, HalfBlendOfTheSameResponseInBothSlotsSoundsLikeOneSlot) {
    constexpr double rate = 48000;
    std::vector<float> ir(3000);
    for (std::size_t i = 0; i < ir.size(); ++i)
        ir[i] = static_cast<float>(std::exp(-0.002 * i) * std::sin(0.3 * i));
    auto response = impulseResponse({ir}, rate);
    auto single = preparedCab(rate, response);
    // The blend is linear: at 0.5 the cabs get gains of one half each, and two equal signals add
    // up to the level of one. An equal-power blend would come out about 1.41 times too loud.
    auto both = preparedCab(rate, response, response, [](Cabinet::Params& p) { p.blend.setValue(0.5f); });
    Channels const in = stereoNote(rate, 6000);
    Channels const a = renderInPlace(*single, in, 2, block);
    Channels const b = renderInPlace(*both, in, 2, block);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < in[c].size(); ++i) ASSERT_NEAR(b[c][i], a[c][i], 1e-5) << i;
}

// Blocks with no glide under way take a faster road than fading ones; where the switch
// falls depends on the block size, and the output must not.
TEST(Cabinet, PlaysAlikeInEveryBlockSizeThroughTheFadeInAndAfter) {
    constexpr double rate = 48000;
    std::vector<float> ir(3000);
    for (std::size_t i = 0; i < ir.size(); ++i)
        ir[i] = static_cast<float>(std::exp(-0.002 * i) * std::sin(0.3 * i));
    // Moves the blend, delays, pans, level and cuts off neutral, so that a stage that handles
    // block edges wrongly changes the output.
    auto const setup = [](Cabinet::Params& p) {
        p.blend.setValue(0.3f);
        p.delayA.setValue(1.3f);
        p.delayB.setValue(0.4f);
        p.panA.setValue(-0.4f);
        p.panB.setValue(0.6f);
        p.levelB.setValue(-3.0f);
        p.lowCut.setValue(80.0f);
        p.highCut.setValue(9000.0f);
    };
    Channels const in = stereoNote(rate, 6000);
    auto reference = preparedCab(rate, impulseResponse({ir}, rate), delayResponse(5, rate), setup);
    Channels const expected = renderInPlace(*reference, in, 2, block);
    // The fade ends at sample 1440, which falls inside a block of 37 (38 blocks make 1406) and
    // inside one of 64 (22 blocks make 1408), while blocks of 1 end exactly there.
    for (std::uint64_t const frames : {1, 37, 64}) {
        SCOPED_TRACE(frames);
        auto cab = preparedCab(rate, impulseResponse({ir}, rate), delayResponse(5, rate), setup);
        Channels const out = renderInPlace(*cab, in, 2, frames);
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < in[c].size(); ++i) ASSERT_NEAR(out[c][i], expected[c][i], 1e-5) << i;
    }
}

TEST(Cabinet, BalanceSendsTheCabToOneSideWithoutACentreDip) {
    constexpr double rate = 48000;
    struct Case {
        float balance, left, right;
    };
    // The side turned away from is lowered by the size of the balance, and the other stays at 1:
    // 0.25 gives 0.75 on the left and 1 on the right.
    for (Case const c :
         {Case{-1, 1, 0}, Case{-0.5f, 1, 0.5f}, Case{0, 1, 1}, Case{0.25f, 0.75f, 1}, Case{1, 0, 1}}) {
        SCOPED_TRACE(c.balance);
        auto cab = preparedCab(rate, delayResponse(0, rate), {},
                               [&](Cabinet::Params& p) { p.panA.setValue(c.balance); });
        Channels const in = stereoNote(rate, 4096);
        Channels const out = renderInPlace(*cab, in, 2, block);
        // Starts past the 1440 samples of the fade-in, so only the balance acts on the level.
        for (std::uint64_t i = 2048; i < in[0].size(); ++i) {
            ASSERT_NEAR(out[0][i], c.left * in[0][i], 1e-6);
            ASSERT_NEAR(out[1][i], c.right * in[1][i], 1e-6);
        }
    }
}

// 3 ms at 48 kHz is 144 samples; a delay between samples reads linearly between them.
TEST(Cabinet, DelayMovesTheCabBySamplesAndInterpolatesBetweenThem) {
    struct Case {
        double rate;
        float milliseconds;
        std::uint64_t whole;
        double fraction;
    };
    // Worked out from rate times time: 44100 Hz at 1.5 ms is 66.15 samples, so 66 whole and 0.15
    // over; 96000 Hz at 0.0105 ms is 1.008.
    for (Case const c : {Case{48000, 3, 144, 0}, Case{48000, 1, 48, 0}, Case{44100, 1.5f, 66, 0.15},
                         Case{96000, 0.0105f, 1, 0.008}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.milliseconds << " ms");
        auto cab = preparedCab(c.rate, delayResponse(0, c.rate), {},
                               [&](Cabinet::Params& p) { p.delayA.setValue(c.milliseconds); });
        // The response carries the energy 48000 / rate.
        double const level = std::sqrt(48000.0 / c.rate);
        Channels const in = stereoNote(c.rate, 8192);
        Channels const out = renderInPlace(*cab, in, 2, block);
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::uint64_t i = 4096; i < in[ch].size(); ++i) {  // after the 30 ms fade-in
                // `far` is one sample older than `near`, and the fraction moves the reading
                // towards the older one. The longest delay needs 145 samples of past, which the
                // start at 4096 covers.
                double const near = in[ch][i - c.whole], far = in[ch][i - c.whole - 1];
                ASSERT_NEAR(out[ch][i], level * (near + (far - near) * c.fraction), 2e-5) << i;
            }
    }
}

TEST(Cabinet, InvertingBSweepsItsPolarityThroughZeroOverFiveMilliseconds) {
    constexpr double rate = 48000;
    // 5 ms at 48 kHz is 240 samples.
    constexpr std::uint64_t flip = 2048, length = 240;
    auto cab = preparedCab(rate, {}, delayResponse(0, rate), [](Cabinet::Params& p) { p.blend.setValue(1); });
    // With a constant input and a response without delay, the output is simply 0.5 times the
    // polarity gain, so the sweep can be read off directly.
    Channels const in(2, std::vector<float>(4096, 0.5f));
    Channels const out =
        renderInPlace(*cab, in, 2, block, {{flip, [&] { cab->moduleObject().params.invertB.setValue(1); }}});
    EXPECT_NEAR(out[0][flip - 1], 0.5, 1e-6);
    // The gain is 1 - 2(k + 1) / 240: it crosses 0 at k = 119 and reaches -1 at k = 239. Sweeping
    // through zero avoids the click of a sudden change of sign.
    for (std::uint64_t k = 0; k < length; ++k)
        ASSERT_NEAR(out[0][flip + k], 0.5 * (1.0 - 2.0 * static_cast<double>(k + 1) / length), 1e-5) << k;
    EXPECT_NEAR(out[1][flip + length / 2 - 1], 0.0, 1e-6);
    EXPECT_NEAR(out[1][flip + 1000], -0.5, 1e-6);
}

// Second-order Butterworth corners: 3 dB down there, and an octave beyond 12.3 dB down (12.6
// for the high cut, whose octave above 2 kHz the bilinear transform compresses).
TEST(Cabinet, LowAndHighCutShapeTheCabSum) {
    constexpr double rate = 48000;
    struct Case {
        float lowCut, highCut;
        double hertz, expectedDb;
    };
    // Half a 100 Hz corner gives a power of 1 / (1 + 2^4), or -12.3 dB, and the corner itself 1/2,
    // or -3.01 dB. At 4 kHz the bilinear transform makes the ratio about 2.035 in place of 2,
    // hence -12.59. A low cut of 20 with a high cut of 20000 must leave 30 Hz and 15 kHz
    // practically alone.
    for (Case const c : {Case{20, 20000, 30, 0}, Case{20, 20000, 15000, 0}, Case{100, 20000, 50, -12.3},
                         Case{100, 20000, 100, -3.01}, Case{20, 2000, 4000, -12.59},
                         Case{20, 2000, 2000, -3.01}, Case{100, 2000, 450, 0}}) {
        SCOPED_TRACE(testing::Message() << c.lowCut << " / " << c.highCut << " at " << c.hertz << " Hz");
        auto cab = preparedCab(rate, delayResponse(0, rate), {}, [&](Cabinet::Params& p) {
            p.lowCut.setValue(c.lowCut);
            p.highCut.setValue(c.highCut);
        });
        // Half a second of tone. The first 9600 samples are left out of the measurement, which
        // gives the cab's fade and the start of the filters time to pass.
        std::vector<float> const s = kv::test::sine(c.hertz, rate, 24000, 0.5);
        Channels const out = renderInPlace(*cab, {s, s}, 2, block);
        // 14400 samples hold a whole number of periods of every test tone.
        double const gainDb =
            20.0 * std::log10(kv::test::rms(out[0], 9600, 24000) / kv::test::rms(s, 9600, 24000));
        EXPECT_NEAR(gainDb, c.expectedDb, 0.05);
    }
}

struct TrimCase {
    char const* what;
    std::vector<float> response;
    std::uint64_t length;
};

// Everything after the last sample above −80 dB of the peak goes; nothing else does.
TEST(CabinetResponse, IsCutAfterItsLastSampleAboveMinusEightyDecibels) {
    std::vector<float> tail(1000, 0.0f);
    // The peak is 1, so the limit of -80 dB lies at 1e-4: a tail at 0.9e-4 falls below it, and the
    // blip at 1.1e-4 lies above it. The blip is negative to show that the size counts and not the
    // sign.
    tail[0] = 1.0f;
    std::vector<float> quietTail = tail;
    std::fill(quietTail.begin() + 1, quietTail.end(), 0.9e-4f);
    std::vector<float> lateBlip = quietTail;
    lateBlip[500] = -1.1e-4f;
    // An all-silent response keeps one sample, so the result is never empty.
    for (TrimCase const& c :
         {TrimCase{"zeros after the peak", tail, 1}, TrimCase{"a tail below -80 dB", quietTail, 1},
          TrimCase{"one sample above -80 dB", lateBlip, 501},
          TrimCase{"all silent", std::vector<float>(64, 0.0f), 1}}) {
        SCOPED_TRACE(c.what);
        float const* channel = c.response.data();
        kv::AudioBuffer const fitted =
            Cabinet::fitImpulseResponse(kv::ConstAudioBlock{&channel, 1, 0, c.response.size()}, 48000);
        EXPECT_EQ(fitted.frameCount(), c.length);
    }
    // Over two channels the longer one decides.
    std::vector<float> shortOne(800, 0.0f), longOne(800, 0.0f);
    shortOne[0] = 1.0f;
    longOne[0] = 0.5f;
    // The last loud sample is at index 700, so both channels are kept for 701 frames although the
    // first is silent from its second sample on.
    longOne[700] = 0.01f;
    float const* both[] = {shortOne.data(), longOne.data()};
    EXPECT_EQ(Cabinet::fitImpulseResponse(kv::ConstAudioBlock{both, 2, 0, 800}, 48000).frameCount(), 701u);
}

TEST(CabinetResponse, ALongResponseIsCutAtOneSecondAndFadedToZeroOverItsLast256Samples) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        auto const oneSecond = static_cast<std::uint64_t>(rate);
        // One and a half seconds at constant level, so that the cut happens and the shape of the
        // fade shows without any decay of its own.
        std::vector<float> const flat(oneSecond * 3 / 2, 0.01f);
        float const* channel = flat.data();
        kv::AudioBuffer const fitted =
            Cabinet::fitImpulseResponse(kv::ConstAudioBlock{&channel, 1, 0, flat.size()}, rate);
        ASSERT_EQ(fitted.frameCount(), oneSecond);
        float const* k = fitted.channel(0);
        // Fitting also scales the response, so the fade is measured against the first sample and
        // not against 0.01.
        float const level = k[0];
        // The last sample before the fade, equal to the first to the bit. The fade gain is (1 +
        // cos(π(j + 1) / 256)) / 2 for j from 0 to 255, so it is just under 1 at its first sample
        // and exactly 0 at its last.
        EXPECT_EQ(k[oneSecond - 257], level);
        EXPECT_NEAR(k[oneSecond - 256] / level, 0.99996, 1e-5);
        EXPECT_NEAR(k[oneSecond - 128] / level, 0.49387, 1e-5);  // (1 + cos(129π/256)) / 2
        EXPECT_EQ(k[oneSecond - 1], 0.0f);
    }
    // A response that fits is not faded.
    std::vector<float> const fits(1000, 0.01f);
    float const* channel = fits.data();
    kv::AudioBuffer const kept =
        Cabinet::fitImpulseResponse(kv::ConstAudioBlock{&channel, 1, 0, fits.size()}, 48000);
    // The last sample has to equal the first: fading a short response as well would cut off its
    // natural end.
    EXPECT_EQ(kept.channel(0)[999], kept.channel(0)[0]);
}

// Every response carries 48000 / rate per channel, so cabs match in level and a cab plays
// as loud at every rate.
TEST(CabinetResponse, EnergyPerChannelIs48000OverTheRate) {
    std::vector<float> left(2000), right(2000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<float>(3.0 * std::exp(-0.003 * i) * std::cos(0.2 * i));
        // The sides differ fivefold in level, so the stereo case shows that the energy is averaged
        // over the channels and not brought to the target on the first one alone.
        right[i] = 0.2f * left[i];
    }
    struct Case {
        double rate, energy;
    };
    // 48000 / 44100 is 1.088435. A rate of 0 or NaN cannot be divided by in a useful way and gives
    // an energy of 1, as at 48 kHz.
    for (Case const c : {Case{48000, 1}, Case{44100, 1.088435}, Case{96000, 0.5}, Case{0, 1}, Case{NAN, 1}}) {
        SCOPED_TRACE(c.rate);
        for (std::uint64_t channels : {1u, 2u}) {
            float const* pointers[] = {left.data(), right.data()};
            kv::AudioBuffer const fitted =
                Cabinet::fitImpulseResponse(kv::ConstAudioBlock{pointers, channels, 0, left.size()}, c.rate);
            double sum = 0.0;
            for (std::uint64_t ch = 0; ch < channels; ++ch)
                for (std::uint64_t i = 0; i < fitted.frameCount(); ++i)
                    sum += double(fitted.channel(ch)[i]) * fitted.channel(ch)[i];
            EXPECT_NEAR(sum / static_cast<double>(channels), c.energy, 1e-4);
        }
    }
}

TEST(Cabinet, PlaysTheFittedResponseAndAMonoOneOnBothSides) {
    constexpr double rate = 48000;
    // 30000 samples stay under the one-second limit, so no closing fade is involved, but the
    // decaying ends drop below -80 dB and are trimmed.
    std::vector<float> left(30000), right(30000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<float>(std::exp(-0.0004 * i) * std::sin(0.05 * i + 0.002 * i * i / 100));
        right[i] = static_cast<float>(std::exp(-0.0005 * i) * std::cos(0.07 * i));
    }
    for (bool stereo : {true, false}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        Channels const ir = stereo ? Channels{left, right} : Channels{left};
        auto cab = preparedCab(rate, impulseResponse(ir, rate));
        // For a mono response both pointers lead to the same channel, and the count passed below
        // lets only the first be read.
        float const* pointers[] = {ir[0].data(), ir.back().data()};
        kv::AudioBuffer const fitted =
            Cabinet::fitImpulseResponse(kv::ConstAudioBlock{pointers, ir.size(), 0, left.size()}, rate);
        Channels const played = playedResponse(*cab, rate, 32768);
        for (std::size_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < 32768; ++i) {
                // Past the end of the fitted response the cab must be silent. A mono response is
                // compared with its only channel on both sides.
                float const expected = i < fitted.frameCount() ? fitted.channel(stereo ? c : 0)[i] : 0.0f;
                ASSERT_NEAR(played[c][i], expected, 2e-5) << "channel " << c << ", " << i;
            }
    }
}

TEST(Cabinet, AMicrophoneMoveRebuildsACabModelButLeavesAnImpulseResponse) {
    constexpr double rate = 48000;
    for (bool model : {true, false}) {
        SCOPED_TRACE(model ? "cab model" : "impulse response");
        std::vector<float> ir(2000);
        for (std::size_t i = 0; i < ir.size(); ++i)
            ir[i] = static_cast<float>(std::exp(-0.004 * i) * std::sin(0.4 * i));
        auto cab = preparedCab(rate, model ? cabModel() : impulseResponse({ir}, rate));
        // Static, so that the lambda given to setClock can read it without a capture. It keeps its
        // value between the two runs, hence the assignment below.
        static std::int64_t now = 0;
        now = 1'000'000'000;
        cab->setClock([]() noexcept { return now; });
        Channels const before = playedResponse(*cab, rate, 4800);
        std::uint64_t const builds = cab->assetBuilds();
        // Both parameters change before a single refreshAssets, and the build count must rise by
        // one, not two. It rises for the impulse response as well, although the rebuilt response
        // sounds the same.
        cab->moduleObject().params.micDistanceA.setValue(30);
        cab->moduleObject().params.micPositionA.setValue(1);
        cab->refreshAssets();
        EXPECT_EQ(cab->assetBuilds(), builds + 1);
        // The silent lead-in inside playedResponse outlasts the crossfade to the rebuilt cab, so
        // only the new response is measured.
        Channels const after = playedResponse(*cab, rate, 4800);
        double difference = 0.0;
        for (std::size_t i = 0; i < 4800; ++i)
            difference = std::max(difference, double(std::abs(after[0][i] - before[0][i])));
        if (model)
            EXPECT_GT(difference, 1e-3);
        else
            EXPECT_LT(difference, 1e-6);
    }
}

// A NaN would otherwise stay in a convolver's history for a second, and pass straight
// through the cab-less copy.
TEST(Cabinet, NotANumberOrInfinityInTheInputIsPlayedAsSilence) {
    constexpr double rate = 48000;
    Channels const clean = stereoNote(rate, 6000);
    Channels dirty = clean, zeroed = clean;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 500; i < 6000; i += 700) {
            dirty[c][i] = (i / 700) % 2 == 0 ? NAN : -INFINITY;
            zeroed[c][i] = 0.0f;
        }
    // Both ways through the module are covered: the convolver and the plain copy without a cab.
    for (bool withCab : {false, true}) {
        SCOPED_TRACE(withCab ? "with a cab" : "without a cab");
        auto a = preparedCab(rate, withCab ? delayResponse(30, rate) : nullptr);
        auto b = preparedCab(rate, withCab ? delayResponse(30, rate) : nullptr);
        // Two instances are needed because a cab keeps its past input. The exact comparison also
        // catches a NaN that gets through, since NaN equals nothing.
        EXPECT_EQ(renderInPlace(*a, dirty, 2, block), renderInPlace(*b, zeroed, 2, block));
    }
}

TEST(Cabinet, AnAssetOfAnotherKindOrAnEmptySlotLoadsNothing) {
    kv::ProcessSpec const spec;
    Cabinet::Params params;
    // An asset that is neither an impulse response nor a cab model; load has to tell by its type
    // and give null.
    struct Other : kv::Asset {
        std::uint64_t sizeInBytes() const override { return 0; }
    } other;
    EXPECT_EQ(Cabinet::load({.slot = 0, .asset = &other, .spec = &spec, .params = &params}), nullptr);
    EXPECT_EQ(Cabinet::load({.slot = 1, .asset = nullptr, .spec = &spec, .params = &params}), nullptr);
    // A silent response still loads: the slot is filled and plays silence.
    auto silent = impulseResponse({std::vector<float>(100, 0.0f)}, 48000);
    auto loaded = Cabinet::load({.slot = 0, .asset = silent.get(), .spec = &spec, .params = &params});
    ASSERT_NE(loaded, nullptr);
    // Agrees with the trimming test above, where a silent response is cut down to one sample. Null
    // would instead mean an empty slot and let the dry signal through.
    EXPECT_EQ(loaded->kernelFrames, 1u);
}

}  // namespace
