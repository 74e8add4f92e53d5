#include <gtest/gtest.h>

#include <vector>

#include "AudioThreadGuard.h"
#include "kv/engine/PitchTap.h"

namespace {

TEST(PitchTap, KeepsTheNewestSamplesOnlyWhileOn) {
    kv::PitchTap tap;
    std::vector<float> samples(70000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    {
        kv::test::AudioThreadScope audio("PitchTap::push");
        tap.push(samples);  // off: nothing is written
    }
    EXPECT_EQ(tap.written(), 0u);
    tap.listen();
    {
        kv::test::AudioThreadScope audio("PitchTap::push");
        tap.push(std::span(samples).first(1000));
        tap.push(std::span(samples).subspan(1000));
    }
    ASSERT_EQ(tap.written(), 70000u);
    EXPECT_EQ(tap.readPosition, 0u);
    // The ring wrapped: the newest 65536 samples are all there.
    for (std::uint64_t n :
         {std::uint64_t{70000} - kv::PitchTap::capacity, std::uint64_t{65536}, std::uint64_t{69999}})
        EXPECT_EQ(tap.sampleAt(n), static_cast<float>(n));

    tap.stop();
    tap.listen();  // a tap turned on again reads from now
    EXPECT_EQ(tap.readPosition, 70000u);
}

}  // namespace
