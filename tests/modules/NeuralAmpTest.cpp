#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Measures.h"
#include "ModuleRunner.h"
#include "NeuralFixtures.h"
#include "kv/base/Json.h"
#include "kv/capture/CaptureAsset.h"
#include "kv/capture/NeuralCapture.h"
#include "kv/dsp/StreamResampler.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/amp/NeuralAmp.h"
#include "kv/nam/Builder.h"
#include "kv/nam/Dsp.h"

namespace {

using kv::modules::NeuralAmp;
using Instance = kv::ModuleInstanceOf<NeuralAmp>;

/// A linear capture y[n] = Σ w[k]·x[n-k], straight to an asset without the decoder's
/// checks (which refuse some of the networks these tests need).
std::shared_ptr<kv::Asset const> linearCapture(std::vector<float> weights, double rate,
                                               std::optional<double> loudness = std::nullopt) {
    kv::nam::DspData data;
    data.version = "0.5.4";
    data.architecture = "Linear";
    data.config = {{"receptive_field", weights.size()}, {"bias", false}};
    if (loudness) data.metadata = {{"loudness", *loudness}};
    data.weights = std::move(weights);
    data.expectedSampleRate = rate;
    return std::make_shared<kv::capture::CaptureAsset const>(std::move(data), rate, 64);
}

/// The capture that plays its input unchanged, at its own rate.
std::shared_ptr<kv::Asset const> identityCapture(double rate) {
    return linearCapture({1.0f}, rate);
}

kv::ProcessSpec monoSpec(double rate, std::uint64_t block = 64) {
    return {.sampleRate = rate, .maxBlockFrames = block, .inputChannels = 1, .outputChannels = 1};
}

/// An instance prepared with the asset already in its slot (so the capture's latency is
/// known when the instance caches it), picked up at the first block.
std::unique_ptr<Instance> preparedWith(std::shared_ptr<kv::Asset const> asset, kv::ProcessSpec const& spec) {
    auto instance = std::make_unique<Instance>();
    instance->setAsset(0, std::move(asset));
    instance->prepare(spec);
    return instance;
}

std::vector<float> constantSignal(std::uint64_t frames, float v) {
    return std::vector<float>(frames, v);
}

TEST(NeuralAmp, WithoutACaptureAt48kHzTheOutputIsTheInputBitForBit) {
    auto const instance = preparedWith(nullptr, monoSpec(48000, 512));
    EXPECT_EQ(instance->latency(), 0u);
    kv::test::ModuleRunner runner(*instance, monoSpec(48000, 512));
    std::vector<float> const noise = kv::test::makeSignal(kv::test::SignalKind::noise, 48000, 5000);
    for (std::uint64_t block : {1u, 37u, 512u}) {
        kv::test::Channels const out = runner.renderEach(noise, block);
        EXPECT_EQ(out[0], noise) << "blocks of " << block;
    }
}

// At other host rates the module still reports the round trip through 48 kHz, the rate
// most captures are trained at, and delays its dry signal by exactly that.
TEST(NeuralAmp, WithoutACaptureTheDrySignalIsDelayedByTheReportedLatency) {
    struct Case {
        double rate;
        std::uint64_t latency;
    };
    // 44.1 kHz through 48 kHz: 32 frames; 96 kHz: 16 × 2 - 1 frames down, then 16 × 2 - 1 up.
    for (Case const c : {Case{44100, 32}, Case{96000, 62}, Case{48000, 0}}) {
        SCOPED_TRACE(c.rate);
        auto const instance = preparedWith(nullptr, monoSpec(c.rate));
        ASSERT_EQ(instance->latency(), c.latency);
        kv::test::ModuleRunner runner(*instance, monoSpec(c.rate));
        std::vector<float> const noise = kv::test::makeSignal(kv::test::SignalKind::noise, c.rate, 3000);
        kv::test::Channels const out = runner.renderEach(noise, 64);
        for (std::uint64_t i = 0; i < noise.size(); ++i)
            ASSERT_EQ(out[0][i], i < c.latency ? 0.0f : noise[i - c.latency]) << "frame " << i;
    }
}

// A capture trained at a rate other than the host's runs behind the bridge; its round
// trip is what the module must report, and what its dry signal and bypass must match,
// also for a capture at 44.1 kHz on a 48 kHz host (a 32-frame round trip where a report
// of the 48 kHz figure would say 0).
TEST(NeuralAmp, TheReportedLatencyIsWhereAnImpulseThroughTheCaptureComesOut) {
    for (double host : {44100.0, 48000.0, 96000.0}) {
        for (double trained : {44100.0, 48000.0}) {
            SCOPED_TRACE(std::to_string(host) + " Hz host, capture at " + std::to_string(trained));
            kv::ProcessSpec const spec = monoSpec(host);
            auto const instance = preparedWith(identityCapture(trained), spec);
            std::uint64_t const expected = std::max(kv::dsp::StreamResampler::roundTripDelay(host, trained),
                                                    kv::dsp::StreamResampler::roundTripDelay(host, 48000));
            EXPECT_EQ(instance->latency(), expected);
            EXPECT_EQ(instance->latencySamples(), expected);

            kv::test::ModuleRunner runner(*instance, spec);
            std::uint64_t const settle = 4096;  // past the 30 ms fade in
            std::vector<float> signal(settle + 2048, 0.0f);
            signal[settle] = 0.5f;
            kv::test::Channels const wet = runner.renderEach(signal, 64);
            std::vector<float> const tail(wet[0].begin() + settle, wet[0].end());
            EXPECT_EQ(kv::test::loudestFrame(tail), instance->latency());

            // Bypassed, the framework's dry signal comes out at the same place.
            instance->bypassParam().setValue(1.0f);
            kv::test::Channels const dry = runner.renderEach(signal, 64);
            std::vector<float> const dryTail(dry[0].begin() + settle, dry[0].end());
            EXPECT_EQ(kv::test::loudestFrame(dryTail), instance->latency());
        }
    }
}

// Fading from no capture (the dry lane) to a capture that plays its input unchanged must
// not comb: both lanes carry the input delayed by the same latency.
TEST(NeuralAmp, TheFadeFromTheDrySignalToACaptureAtAnotherRateStaysInTime) {
    for (double host : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(host);
        kv::ProcessSpec const spec = monoSpec(host);
        auto const instance = preparedWith(identityCapture(44100), spec);
        kv::test::ModuleRunner runner(*instance, spec);
        std::vector<float> const sine = kv::test::makeSignal(kv::test::SignalKind::sine, host, 4096);
        kv::test::Channels const out = runner.renderEach(sine, 64);
        std::uint64_t const latency = instance->latency();
        float worst = 0.0f;
        for (std::uint64_t i = latency + 64; i < sine.size(); ++i)
            worst = std::max(worst, std::abs(out[0][i] - sine[i - latency]));
        // The bridge's filters pass a 220 Hz sine almost untouched; a misaligned fade
        // would leave an error of the order of the sine itself.
        EXPECT_LT(worst, 0.01f);
    }
}

TEST(NeuralAmp, ACaptureThatCannotBeBuiltIsReportedAndPlaysDry) {
    // Two weights for a receptive field of one: decodes as an asset, but no network can
    // be built from it.
    kv::nam::DspData data;
    data.version = "0.5.4";
    data.architecture = "Linear";
    data.config = {{"receptive_field", 1}, {"bias", false}};
    data.weights = {1.0f, 2.0f};
    auto const broken = std::make_shared<kv::capture::CaptureAsset const>(data, 48000.0, 64);

    auto const instance = preparedWith(broken, monoSpec(48000));
    EXPECT_EQ(instance->moduleObject().problem().rfind("This capture could not be made ready to play (", 0),
              0u)
        << instance->moduleObject().problem();
    kv::test::ModuleRunner runner(*instance, monoSpec(48000));
    std::vector<float> const sine = kv::test::makeSignal(kv::test::SignalKind::sine, 48000, 512);
    EXPECT_EQ(runner.renderEach(sine, 64)[0], sine);

    // A capture that builds clears the problem.
    instance->setAsset(0, identityCapture(48000));
    EXPECT_EQ(instance->moduleObject().problem(), "");
}

TEST(NeuralAmp, ACaptureRateTooFarFromTheHostRateIsRefusedBeforeAnythingIsBuilt) {
    struct Case {
        double host, trained;
        bool plays;
    };
    // A rate of 0.001 Hz would ask the converters for tens of gigabytes if it got that far.
    Case const cases[] = {{384000, 8000, true},  {8000, 384000, true},     {48000, 1000, true},
                          {384000, 7990, false}, {48000, 0.001, false},    {48000, 1e12, false},
                          {48000, NAN, false},   {48000, INFINITY, false}, {0.5, 48000, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.host) + " Hz host, capture at " + std::to_string(c.trained));
        NeuralAmp::Params params;
        kv::ProcessSpec const spec = monoSpec(c.host);
        auto const asset = identityCapture(c.trained);
        NeuralAmp::Built const built = NeuralAmp::build({0, asset.get(), &spec, &params});
        EXPECT_EQ(built.loaded != nullptr, c.plays);
        if (!c.plays) {
            EXPECT_NE(built.problem.find("too far from the"), std::string::npos) << built.problem;
        }
    }
    // Through an instance the refusal is its problem, and it plays dry.
    auto const instance = preparedWith(identityCapture(7990), monoSpec(384000));
    EXPECT_EQ(instance->moduleObject().problem(),
              "This capture runs at 7.99 kHz, too far from the 384 kHz the engine runs at to convert between "
              "them.");
    EXPECT_EQ(instance->latency(), kv::dsp::StreamResampler::roundTripDelay(384000, 48000));
}

TEST(NeuralAmp, AChangeOfCaptureFadesLinearlyOver30Milliseconds) {
    kv::ProcessSpec const spec = monoSpec(48000, 512);
    auto const instance = preparedWith(linearCapture({1.0f}, 48000), spec);
    EXPECT_EQ(instance->moduleObject().crossfadeFrames(), 1440u);
    kv::test::ModuleRunner runner(*instance, spec);
    runner.renderEach(constantSignal(2048, 1.0f), 512);  // the first capture has faded in

    instance->setAsset(0, linearCapture({0.5f}, 48000));
    kv::test::Channels const out = runner.renderEach(constantSignal(2048, 1.0f), 512);
    EXPECT_EQ(out[0][0], 1.0f) << "the first sample after the change is all old sound";
    for (std::uint64_t k : {1u, 720u, 1439u}) {
        float const t = static_cast<float>(1440 - k) / 1440.0f;
        EXPECT_NEAR(out[0][k], 0.5f + 0.5f * t, 1e-6f) << "frame " << k;
    }
    EXPECT_EQ(out[0][1440], 0.5f);
    EXPECT_EQ(out[0][2047], 0.5f);

    // Removing the capture fades to the dry signal; from none to none nothing fades.
    instance->setAsset(0, nullptr);
    kv::test::Channels const removed = runner.renderEach(constantSignal(2048, 1.0f), 512);
    EXPECT_EQ(removed[0][0], 0.5f);
    EXPECT_NEAR(removed[0][720], 0.75f, 1e-6f);
    EXPECT_EQ(removed[0][1440], 1.0f);
    instance->setAsset(0, nullptr);
    EXPECT_EQ(runner.renderEach(constantSignal(64, 1.0f), 64)[0], constantSignal(64, 1.0f));
}

TEST(NeuralAmp, AResetDuringAFadeLeavesOnlyTheNewCapture) {
    kv::ProcessSpec const spec = monoSpec(48000, 64);
    auto const instance = preparedWith(linearCapture({1.0f}, 48000), spec);
    kv::test::ModuleRunner runner(*instance, spec);
    runner.renderEach(constantSignal(2048, 1.0f), 64);
    instance->setAsset(0, linearCapture({0.25f}, 48000));
    runner.renderEach(constantSignal(64, 1.0f), 64);
    runner.reset();
    EXPECT_EQ(runner.renderEach(constantSignal(64, 1.0f), 64)[0], constantSignal(64, 0.25f));
}

TEST(NeuralAmp, EvenLoudnessLevelsEveryCaptureToMinus18Decibels) {
    struct Case {
        std::optional<double> loudness;
        bool even;
        float gain;
    };
    Case const cases[] = {{-18.0, true, 1.0f},        {-12.0, true, 0.5011872f}, {-24.0, true, 1.9952623f},
                          {std::nullopt, true, 1.0f}, {-12.0, false, 1.0f},      {std::nullopt, false, 1.0f}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "loudness " << c.loudness.value_or(NAN) << ", even " << c.even);
        kv::ProcessSpec const spec = monoSpec(48000, 512);
        auto const instance = preparedWith(linearCapture({1.0f}, 48000, c.loudness), spec);
        instance->moduleObject().params.even.setValue(c.even ? 1.0f : 0.0f);
        kv::test::ModuleRunner runner(*instance, spec);
        kv::test::Channels const out = runner.renderEach(constantSignal(2048, 0.1f), 512);
        EXPECT_NEAR(out[0][2047], 0.1f * c.gain, 1e-6f);
    }
}

TEST(NeuralAmp, NetworkOutputOutsideSoundIsGuarded) {
    struct Case {
        float weight, input, expected;
    };
    // Guarded before levelling and the output level: ±100 at most, a NaN becomes 0.
    Case const cases[] = {{1e6f, 1.0f, 100.0f},
                          {1e6f, -1.0f, -100.0f},
                          {INFINITY, 1.0f, 100.0f},
                          {NAN, 1.0f, 0.0f},
                          {50.0f, 1.0f, 50.0f}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "weight " << c.weight << ", input " << c.input);
        kv::ProcessSpec const spec = monoSpec(48000, 512);
        auto const instance = preparedWith(linearCapture({c.weight}, 48000), spec);
        kv::test::ModuleRunner runner(*instance, spec);
        kv::test::Channels const out = runner.renderEach(constantSignal(2048, c.input), 512);
        EXPECT_EQ(out[0][2047], c.expected);
        EXPECT_TRUE(kv::test::firstNonFinite(out).empty()) << kv::test::firstNonFinite(out);
    }
}

// The low shelf's gain at DC is its full boost: 10^(12/20) = 3.98 for +12 dB.
TEST(NeuralAmp, ToneChangesGlideOver20MillisecondsButApplyAtOnceAfterPrepare) {
    constexpr float boosted = 3.9810717f;
    kv::ProcessSpec const spec = monoSpec(48000, 64);
    auto const instance = preparedWith(nullptr, spec);
    kv::test::ModuleRunner runner(*instance, spec);
    runner.renderEach(constantSignal(1024, 1.0f), 64);

    instance->moduleObject().params.bass.setValue(12.0f);
    kv::test::Channels const gliding = runner.renderEach(constantSignal(4096, 1.0f), 64);
    // Half way through the 960-sample glide the boost has not arrived (designed at once
    // it has: see below); well after the glide it has.
    EXPECT_LT(gliding[0][480], 0.9f * boosted);
    EXPECT_GT(gliding[0][480], 1.05f);
    EXPECT_NEAR(gliding[0][960 + 1000], boosted, 0.01f * boosted);

    // Prepared with the boost set, the first block designs the filter at once.
    auto const fresh = preparedWith(nullptr, spec);
    fresh->moduleObject().params.bass.setValue(12.0f);
    fresh->prepare(spec);
    kv::test::ModuleRunner freshRunner(*fresh, spec);
    kv::test::Channels const atOnce = freshRunner.renderEach(constantSignal(4096, 1.0f), 64);
    EXPECT_GT(atOnce[0][480], 0.9f * boosted);
    EXPECT_NEAR(atOnce[0][4095], boosted, 0.01f * boosted);
}

TEST(NeuralAmp, EveryOutputChannelCarriesTheSameSound) {
    kv::ProcessSpec const spec{
        .sampleRate = 44100, .maxBlockFrames = 64, .inputChannels = 1, .outputChannels = 3};
    auto const instance = preparedWith(identityCapture(48000), spec);
    instance->moduleObject().params.treble.setValue(6.0f);
    kv::test::ModuleRunner runner(*instance, spec);
    kv::test::Channels const out =
        runner.renderEach(kv::test::makeSignal(kv::test::SignalKind::noise, 44100, 1000), 37);
    EXPECT_EQ(out[1], out[0]);
    EXPECT_EQ(out[2], out[0]);
}

// At 48 kHz each fixture plays exactly as the bare network does (times its levelling);
// at 44.1 and 96 kHz it plays behind the bridge, as loud, and late by the latency the
// module reports.
TEST(NeuralAmp, TheFixtureCapturesPlayAtEveryHostRate) {
    std::filesystem::path const dir = kv::test::sharedFixtures();
    if (dir.empty()) GTEST_SKIP() << "the shared fixtures folder (../shared/fixtures) is not there";
    for (char const* name : {"wavenet-standard.nam", "wavenet-feather.nam", "lstm-1x3.nam",
                             "lstm-2x16-synthetic.nam", "linear-rf4-bias.nam"}) {
        SCOPED_TRACE(name);
        std::shared_ptr<kv::Asset const> const asset = kv::test::fixtureCapture(name);
        ASSERT_TRUE(asset) << name << " does not decode";
        auto const& capture = static_cast<kv::capture::CaptureAsset const&>(*asset);

        // The bare network, built as the module builds it, on the same sine at 48 kHz.
        std::vector<float> const sine48 = kv::test::makeSignal(kv::test::SignalKind::sine, 48000, 6000);
        kv::nam::BuildResult bare =
            kv::nam::buildDsp(capture.data(), {.prewarmOnReset = true, .fastTanh = std::nullopt});
        ASSERT_TRUE(bare.model) << bare.error;
        bare.model->reset(48000, 64);
        std::vector<float> expected(sine48.size());
        for (std::uint64_t i = 0; i < sine48.size(); i += 64) {
            float const* in = sine48.data() + i;
            float* out = expected.data() + i;
            bare.model->process(&in, &out, 64 < sine48.size() - i ? 64 : static_cast<int>(sine48.size() - i));
        }
        float const levelling =
            bare.model->loudness()
                ? static_cast<float>(std::pow(10.0, (-18.0 - *bare.model->loudness()) / 20.0))
                : 1.0f;

        double loudness48 = 0.0;
        for (double host : {48000.0, 44100.0, 96000.0}) {
            SCOPED_TRACE(host);
            kv::ProcessSpec const spec = monoSpec(host);
            auto const instance = preparedWith(asset, spec);
            EXPECT_EQ(instance->latency(), kv::dsp::StreamResampler::roundTripDelay(host, 48000));
            kv::test::ModuleRunner runner(*instance, spec);
            std::vector<float> const sine = kv::test::makeSignal(kv::test::SignalKind::sine, host, 6000);
            kv::test::Channels const out = runner.renderEach(sine, 64);
            ASSERT_TRUE(kv::test::firstNonFinite(out).empty()) << kv::test::firstNonFinite(out);
            if (host == 48000.0) {
                for (std::uint64_t i = 1440; i < sine.size(); ++i)
                    ASSERT_NEAR(out[0][i], expected[i] * levelling, 1e-5f) << "frame " << i;
                loudness48 = kv::test::rms(out[0], 3000);
            } else {
                EXPECT_NEAR(20.0 * std::log10(kv::test::rms(out[0], 3000) / loudness48), 0.0, 0.5);
            }
        }
    }
}

// The linear fixture's largest weight takes the input 3 frames back at its 48 kHz, so a
// click comes out 3 × host/48000 frames after the latency the module reports (its 0.1
// bias taken off).
TEST(NeuralAmp, TheLinearFixtureIsHeardWhereTheReportedLatencySays) {
    std::shared_ptr<kv::Asset const> const asset = kv::test::fixtureCapture("linear-rf4-bias.nam");
    if (!asset) GTEST_SKIP() << "the shared fixtures folder (../shared/fixtures) is not there";
    for (double host : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(host);
        kv::ProcessSpec const spec = monoSpec(host);
        auto const instance = preparedWith(asset, spec);
        kv::test::ModuleRunner runner(*instance, spec);
        std::uint64_t const settle = 8192;
        std::vector<float> signal(settle + 1024, 0.0f);
        signal[settle] = 0.5f;
        kv::test::Channels const out = runner.renderEach(signal, 64);
        std::vector<float> response(out[0].begin() + settle, out[0].end());
        for (float& v : response) v -= 0.1f;
        auto const expected =
            instance->latency() + static_cast<std::uint64_t>(std::lround(3.0 * host / 48000.0));
        std::uint64_t const peak = kv::test::loudestFrame(response);
        EXPECT_LE(peak > expected ? peak - expected : expected - peak, 1u) << "peak at " << peak;
    }
}

TEST(NeuralAmp, TheParametersAreTheOnesSavedRigsName) {
    Instance const instance;
    std::vector<std::string> ids;
    for (kv::Param const* p : instance.params()) ids.emplace_back(p->id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"input", "bass", "middle", "treble", "output", "even", "bypass"}));
    NeuralAmp::Params const& p = instance.moduleObject().params;
    EXPECT_EQ(p.input.min, -24.0f);
    EXPECT_EQ(p.output.max, 12.0f);
    EXPECT_EQ(p.middle.group, "Tone");
    EXPECT_EQ(p.even.get(), 1.0f);
    EXPECT_EQ(p.even.kind, kv::ParamKind::toggle);
}

}  // namespace
