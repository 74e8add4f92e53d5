#include "CaptureJson.h"
#include "SharedFixtures.h"
#include "kv/base/Json.h"
#include "kv/nam/Builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Renders the whole input in blocks, as the reference did.
using kv::test::render;

std::filesystem::path namFolder() {
    auto const shared = kv::test::sharedFixtures();
    return shared.empty() ? shared : shared / "nam";
}

std::vector<float> readFloats(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

kv::nam::DspData readCapture(std::filesystem::path const& path) {
    std::ifstream file(path);
    auto const document = kv::json::parse(file);
    std::string error;
    auto data = kv::nam::dspDataFromJson(document, &error);
    EXPECT_TRUE(data) << error;
    return data ? *data : kv::nam::DspData{};
}

struct Fixture {
    char const* capture;
    char const* reference;
    bool fast;
};

class ReferenceOutput : public testing::TestWithParam<Fixture> {};

TEST_P(ReferenceOutput, MatchesAtEveryBlockSize) {
    auto const folder = namFolder();
    if (folder.empty()) GTEST_SKIP() << "the shared fixtures folder is not there";
    Fixture const fixture = GetParam();
    auto const input = readFloats(folder / "ref" / "input.f32");
    auto const expected = readFloats(folder / "ref" / fixture.reference);
    ASSERT_EQ(input.size(), 36000u);
    ASSERT_EQ(expected.size(), input.size());
    float peak = 0.0f;
    for (float const v : expected) peak = std::max(peak, std::fabs(v));

    auto const data = readCapture(folder / fixture.capture);
    for (int const block : {64, 1, 512}) {
        SCOPED_TRACE("block " + std::to_string(block));
        auto built = kv::nam::buildDsp(data, {.prewarmOnReset = true, .fastTanh = fixture.fast});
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
        EXPECT_LE(worst, 1e-5 * peak) << "largest difference at frame " << worstAt << ": " << output[worstAt]
                                      << " against " << expected[worstAt];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReferenceOutput,
    testing::Values(Fixture{"linear-rf4-bias.nam", "linear-rf4-bias.fast-b64.f32", true},
                    Fixture{"lstm-1x3.nam", "lstm-1x3.fast-b64.f32", true},
                    Fixture{"wavenet-feather.nam", "wavenet-feather.fast-b64.f32", true},
                    Fixture{"wavenet-standard.nam", "wavenet-standard.fast-b64.f32", true},
                    Fixture{"wavenet-feather.nam", "wavenet-feather.exact-b64.f32", false},
                    Fixture{"wavenet-standard.nam", "wavenet-standard.exact-b64.f32", false}));

}  // namespace
