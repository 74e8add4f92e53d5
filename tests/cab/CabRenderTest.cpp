/*
 * Renders one small cabinet model to impulse responses and checks them against the model's own
 * level curve, at several sample rates and microphone placements. Each case goes from JSON text
 * through CabModel to renderCab, then measures the samples with energyOf or levelDbAt. Levels are
 * compared as differences, because the renderer scales the whole response to a set energy.
 */
#include "kv/cab/CabModel.h"

#include "kv/base/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

using kv::cab::CabModel;
using kv::cab::MicPlacement;

namespace {

CabModel exampleModel() {
    std::string error;
    auto model = CabModel::fromJson(kv::json::parse(R"({
        "name": "Test 4x12",
        "speaker": {"coneDiameter": 0.3, "response": [[70, -12], [120, 0], [2500, 0], [5000, -18]],
                    "peaks": [{"frequency": 2800, "q": 2, "gain": 4}]},
        "box": {"back": "closed", "depth": 0.28, "resonance": {"frequency": 110, "q": 3, "gain": 3}}})"),
                                    error);
    EXPECT_TRUE(model) << error;
    // A failed parse has already been recorded above, so the default model just keeps the caller
    // from reading an empty optional.
    return model.value_or(CabModel{});
}

double energyOf(std::vector<float> const& response) {
    double sum = 0.0;
    for (float const s : response) sum += double(s) * s;
    return sum;
}

/// The response's level in dB at one frequency (a single-bin DFT).
double levelDbAt(std::vector<float> const& response, double hz, double rate) {
    std::complex<double> sum;
    for (std::size_t n = 0; n < response.size(); ++n)
        sum += double(response[n]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * double(n) / rate);
    // The sum is not divided by the length, so a lone sample of 1 reads 0 dB at every frequency; a
    // silent response gives minus infinity.
    return 20.0 * std::log10(std::abs(sum));
}

}  // namespace

TEST(CabRender, LastsATenthOfASecondWithEnergyScaledToTheRate) {
    CabModel const model = exampleModel();
    struct Case {
        double rate;
        std::size_t length;
        double energy;
    };
    for (Case const c : {Case{48000, 4800, 1.0}, Case{44100, 4410, 48000.0 / 44100.0}, Case{96000, 9600, 0.5},
                         Case{8000, 800, 6.0}}) {
        SCOPED_TRACE(c.rate);
        std::vector<float> const response = kv::cab::renderCab(model, {0.3, 2.0}, c.rate);
        // Fatal on a mismatch, as back() below must not be called on an empty vector.
        ASSERT_EQ(response.size(), c.length);
        EXPECT_NEAR(energyOf(response), c.energy, 1e-4 * c.energy);
        EXPECT_EQ(response.back(), 0.0f);  // the minimum-phase design fades out to zero
    }
    EXPECT_TRUE(kv::cab::renderCab(model, {}, 0.0).empty());
    EXPECT_TRUE(kv::cab::renderCab(model, {}, -48000.0).empty());
}

TEST(CabRender, HasTheModelsResponseWithItsEnergyUpFront) {
    CabModel const model = exampleModel();
    MicPlacement const mic{0.5, 1.0};
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        std::vector<float> const response = kv::cab::renderCab(model, mic, rate);
        // Level differences against 1 kHz follow the model (the absolute level is set by
        // the energy normalisation).
        double const reference = levelDbAt(response, 1000.0, rate) - kv::cab::cabLevelDb(model, mic, 1000.0);
        // 110 Hz and 2800 Hz are the centres of the box resonance and the speaker peak, so a lost
        // filter shows here.
        for (double hz : {110.0, 300.0, 2800.0, 4000.0, 6000.0}) {
            SCOPED_TRACE(hz);
            EXPECT_NEAR(levelDbAt(response, hz, rate) - reference, kv::cab::cabLevelDb(model, mic, hz), 0.5);
        }
        // Minimum phase: most of the energy arrives in the first few milliseconds.
        std::vector<float> const early(response.begin(), response.begin() + std::ptrdiff_t(rate * 0.005));
        // At 48 kHz the early part is 240 of 4800 samples, so 5% of the length must hold over 90%
        // of the energy.
        EXPECT_GT(energyOf(early) / energyOf(response), 0.9);
    }
}

TEST(CabRender, MicrophonePlacementChangesTheTone) {
    CabModel const model = exampleModel();
    std::vector<float> const centre = kv::cab::renderCab(model, {0.0, 1.0}, 48000.0);
    std::vector<float> const edge = kv::cab::renderCab(model, {1.0, 1.0}, 48000.0);
    // Taking 4 kHz relative to 200 Hz cancels each response's own scale, so only the tone is
    // compared.
    double const centreTilt = levelDbAt(centre, 4000.0, 48000.0) - levelDbAt(centre, 200.0, 48000.0);
    double const edgeTilt = levelDbAt(edge, 4000.0, 48000.0) - levelDbAt(edge, 200.0, 48000.0);
    EXPECT_LT(edgeTilt, centreTilt - 3.0);  // off axis loses treble
}
