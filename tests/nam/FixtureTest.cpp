/*
 * Plays stored captures through newly built models and compares the output with reference
 * recordings. Each test instance pairs one Fixture with one instruction set. Input and reference
 * are read as raw floats, the capture is parsed once, and each block size then builds, resets and
 * renders a model of its own. The allowed error scales with the reference's peak. Without the
 * shared folder the tests skip instead of failing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "CaptureJson.h"
#include "SharedFixtures.h"
#include "kv/base/Json.h"
#include "kv/nam/Builder.h"

namespace {

// Renders the whole input in blocks, as the reference did.
using kv::test::render;

std::filesystem::path namFolder() {
    // An empty path must stay empty: appending "nam" would give a relative path that is no longer
    // empty, and the test's skip would not trigger.
    auto const shared = kv::test::sharedFixtures();
    return shared.empty() ? shared : shared / "nam";
}

// The bytes are taken as floats in this machine's own layout. A file that cannot be opened gives
// an empty vector, which the size assertions in the test catch.
std::vector<float> readFloats(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The division drops bytes that do not fill a whole float: 10 bytes give 2 values, and the
    // copy takes 8.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

kv::nam::DspData readCapture(std::filesystem::path const& path) {
    std::ifstream file(path);
    auto const document = kv::json::parse(file);
    std::string error;
    auto data = kv::nam::dspDataFromJson(document, &error);
    // ASSERT_TRUE returns without a value and so cannot be used here. EXPECT_TRUE records the
    // failure and an empty DspData goes back to the caller.
    EXPECT_TRUE(data) << error;
    return data ? *data : kv::nam::DspData{};
}

struct Fixture {
    char const* capture;
    // Also the source of the test's name, so no two fixtures may share it.
    char const* reference;
    bool fast;
    /// The largest difference allowed, as a share of the reference's peak. An LSTM sums
    /// its gate inputs exactly as the reference does (products in column order, then the
    /// bias) and so reproduces it to the bit; the bias added first already lands some
    /// 6e-7 of peak away on the synthetic 2 x 16 capture, and more on real ones.
    double tolerance = 1e-5;
};

// Every fixture on both kernel sets: the one this processor gets, and the baseline every
// x86-64 processor runs.
class ReferenceOutput : public testing::TestWithParam<std::tuple<Fixture, kv::nam::Instructions>> {};

TEST_P(ReferenceOutput, MatchesAtEveryBlockSize) {
    auto const folder = namFolder();
    if (folder.empty()) GTEST_SKIP() << "the shared fixtures folder is not there";
    auto const [fixture, instructions] = GetParam();
    auto const input = readFloats(folder / "ref" / "input.f32");
    auto const expected = readFloats(folder / "ref" / fixture.reference);
    // An unreadable file arrives as an empty vector. The exact count stops the test before a
    // comparison over no frames could pass.
    ASSERT_EQ(input.size(), 36000u);
    ASSERT_EQ(expected.size(), input.size());
    float peak = 0.0f;
    for (float const v : expected) peak = std::max(peak, std::fabs(v));

    auto const data = readCapture(folder / fixture.capture);
    // 36000 is a multiple of neither 64 nor 512: whole blocks leave 32 and 160 frames over.
    for (int const block : {64, 1, 512}) {
        SCOPED_TRACE("block " + std::to_string(block));
        auto built = kv::nam::buildDsp(
            data, {.prewarmOnReset = true, .fastTanh = fixture.fast, .instructions = instructions});
        ASSERT_TRUE(built.model) << built.error;
        built.model->reset(48000.0, block);
        auto const output = render(*built.model, input, block);
        double worst = 0.0;
        std::size_t worstAt = 0;
        for (std::size_t i = 0; i < output.size(); ++i) {
            double const difference = std::fabs(static_cast<double>(output[i]) - expected[i]);
            if (difference > worst) {
                worst = difference;
                worstAt = i;
            }
        }
        // With a peak of 0.5 the default tolerance allows 5e-6, and an LSTM fixture's 1e-7 allows
        // 5e-8.
        EXPECT_LE(worst, fixture.tolerance * peak) << "largest difference at frame " << worstAt << ": "
                                                   << output[worstAt] << " against " << expected[worstAt];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReferenceOutput,
    testing::Combine(
        testing::Values(Fixture{"linear-rf4-bias.nam", "linear-rf4-bias.fast-b64.f32", true},
                        Fixture{"lstm-1x3.nam", "lstm-1x3.fast-b64.f32", true, 1e-7},
                        Fixture{"lstm-2x16-synthetic.nam", "lstm-2x16-synthetic.fast-b64.f32", true, 1e-7},
                        Fixture{"lstm-2x16-synthetic.nam", "lstm-2x16-synthetic.exact-b64.f32", false},
                        Fixture{"wavenet-feather.nam", "wavenet-feather.fast-b64.f32", true},
                        Fixture{"wavenet-standard.nam", "wavenet-standard.fast-b64.f32", true},
                        Fixture{"wavenet-feather.nam", "wavenet-feather.exact-b64.f32", false},
                        Fixture{"wavenet-standard.nam", "wavenet-standard.exact-b64.f32", false}),
        testing::Values(kv::nam::Instructions::automatic, kv::nam::Instructions::avx2,
                        kv::nam::Instructions::sse2)),
    [](auto const& info) {
        // Named after the reference, because one capture can appear twice, with a fast and an
        // exact reference, and test names must be unique.
        std::string name = std::get<0>(info.param).reference;
        name = name.substr(0, name.find(".f32")) +
               (std::get<1>(info.param) == kv::nam::Instructions::sse2   ? "_sse2"
                : std::get<1>(info.param) == kv::nam::Instructions::avx2 ? "_avx2"
                                                                         : "_auto");
        // GoogleTest takes only letters, digits and underscores here: "lstm-1x3.fast-b64" with
        // "_sse2" becomes "lstm_1x3_fast_b64_sse2".
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
