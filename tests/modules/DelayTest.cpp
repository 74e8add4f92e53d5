#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <utility>
#include <atomic>

#include "AudioThreadGuard.h"
#include "ModuleChecks.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/modules/delay/Delay.h"

namespace {

using kv::modules::Delay;
using namespace kv::test;

using kv::test::rate;

enum Type { digital = 0, analog = 1, tape = 2 };
enum Layout { mono = 0, pingPong = 1, dual = 2 };

/// A delay with no modulation, at 100 ms unless a case says otherwise.
void plain(ModuleRig<Delay>& runner, Type type, Layout layout, float feedback, float mix = 0.5f) {
    runner.set("type", static_cast<float>(type));
    runner.set("stereo", static_cast<float>(layout));
    runner.set("feedback", feedback);
    runner.set("modulation", 0.0f);
    runner.set("mix", mix);
    runner.set("time", 100.0f);
}

/// The sum of samples [from, to): an echo's DC gain through the tone filter.
double area(Samples const& x, std::uint64_t from, std::uint64_t to) {
    return std::accumulate(x.begin() + static_cast<std::ptrdiff_t>(from),
                           x.begin() + static_cast<std::ptrdiff_t>(to), 0.0);
}

TEST(Delay, ADigitalEchoIsTheToneFilteredInputExactlyTheTimeLate) {
    ModuleRig<Delay> runner(48000.0, 64);
    plain(runner, digital, mono, 0.0f);
    Channels const out = runner.render({impulse(9600), Samples(9600, 0.0f)});
    // Mix 0.5: dry and wet both at unit gain. The echo is a one-pole low-pass's response:
    // it starts at frame 4800 and sums to 1.
    EXPECT_EQ(out[0][0], 1.0f);
    EXPECT_EQ(peak(out[0], 1, 4800), 0.0f);
    EXPECT_GT(out[0][4800], 0.2f);
    EXPECT_NEAR(area(out[0], 4800, 9600), 1.0, 1e-3);
    EXPECT_EQ(peak(out[1]), 0.0f);
}

TEST(Delay, EachLayoutPlacesTheRepeats) {
    struct Case {
        Layout layout;
        float feedback, ratio;
        std::uint64_t channels;
        // Where the first repeats of an impulse on the left input land, per output channel.
        std::vector<std::uint64_t> left, right;
    };
    Case const cases[] = {
        {mono, 0.5f, 0.75f, 2, {4800, 9600, 14400}, {}},
        {pingPong, 0.0f, 0.75f, 2, {4800}, {}},             // the first repeat only on the left
        {pingPong, 0.5f, 0.75f, 2, {4800, 14400}, {9600}},  // then alternating sides
        {dual, 0.0f, 0.75f, 2, {4800}, {}},
        {mono, 0.0f, 0.75f, 1, {4800}, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << c.layout << ", feedback " << c.feedback << ", "
                                        << c.channels << " channel(s)");
        ModuleRig<Delay> runner(rate, 64, c.channels, c.channels);
        plain(runner, digital, c.layout, c.feedback, 1.0f);
        runner.set("tone", 16000.0f);
        Channels const out = runner.render({impulse(24000)});
        // An echo starts where the output rises above 0.02 after 100 quiet frames.
        auto echoesAt = [](Samples const& x) {
            std::vector<std::uint64_t> at;
            for (std::uint64_t t = 100; t < x.size(); ++t)
                if (std::abs(x[t]) > 0.02f && peak(x, t - 100, t) <= 0.02f) at.push_back(t);
            return at;
        };
        std::vector<std::uint64_t> const left = echoesAt(out[0]);
        std::vector<std::uint64_t> expectedLeft = c.left;
        EXPECT_EQ(std::vector<std::uint64_t>(left.begin(),
                                             left.begin() + std::min(left.size(), expectedLeft.size())),
                  expectedLeft);
        if (c.channels > 1) {
            std::vector<std::uint64_t> const right = echoesAt(out[1]);
            EXPECT_EQ(std::vector<std::uint64_t>(right.begin(),
                                                 right.begin() + std::min(right.size(), c.right.size())),
                      c.right);
            if (c.right.empty()) {
                EXPECT_EQ(peak(out[1]), 0.0f);
            }
        }
    }
}

TEST(Delay, DualPutsTheRightEchoAtItsOwnTime) {
    ModuleRig<Delay> runner(48000.0, 64);
    plain(runner, digital, dual, 0.0f, 1.0f);
    runner.set("ratio", 0.75f);
    Channels const out = runner.render({impulse(9600), impulse(9600)});
    EXPECT_EQ(peak(out[1], 0, 3600), 0.0f);
    EXPECT_NEAR(area(out[1], 3600, 9600), 1.0, 1e-3);  // 75 ms
    EXPECT_EQ(peak(out[0], 0, 4800), 0.0f);
    EXPECT_NEAR(area(out[0], 4800, 9600), 1.0, 1e-3);
}

TEST(Delay, AMonoOutputAveragesTheTwoTaps) {
    ModuleRig<Delay> runner(rate, 64, 1, 1);
    plain(runner, digital, dual, 0.0f, 1.0f);
    runner.set("ratio", 0.5f);
    Channels const out = runner.render({impulse(9600)});
    EXPECT_NEAR(area(out[0], 2400, 4800), 0.5, 1e-3);  // the right tap at 50 ms
    EXPECT_NEAR(area(out[0], 4800, 9600), 0.5, 1e-3);
}

TEST(Delay, AnalogAndTapeCutTheLowsAndSaturateTheRepeats) {
    struct Case {
        Type type;
        double dcArea;  // an impulse echo's sum: 1 through the low-pass alone, ~0 once low-cut
        float ceiling;  // tanh(k·y)/k never exceeds 1/k
    };
    for (Case const c : {Case{digital, 1.0, 100.0f}, Case{analog, 0.0, 1.0f / 1.5f}, Case{tape, 0.0, 0.5f}}) {
        SCOPED_TRACE(c.type);
        ModuleRig<Delay> runner(48000.0, 64);
        plain(runner, c.type, mono, 0.0f, 1.0f);
        // A small impulse keeps the saturation out of the way.
        Samples small = impulse(48000);
        small[0] = 0.01f;
        Channels const echo = runner.render({small});
        EXPECT_NEAR(area(echo[0], 0, 48000) / 0.01, c.dcArea, 0.02);

        ModuleRig<Delay> loud(48000.0, 64);
        plain(loud, c.type, mono, 0.0f, 1.0f);
        Channels const out = loud.render({sine(1000.0, rate, 19200, 8.0)});
        EXPECT_LE(peak(out[0], 4800), c.ceiling * 1.001f);
        if (c.type == digital) {
            EXPECT_GT(peak(out[0], 9600), 4.0f);
        }
    }
}

/// The mean spacing of rising zero crossings in [from, to).
double meanPeriod(Samples const& x, std::uint64_t from, std::uint64_t to) {
    std::vector<double> crossings;
    for (std::uint64_t t = from + 1; t < to; ++t)
        if (x[t - 1] < 0.0f && x[t] >= 0.0f)
            crossings.push_back(static_cast<double>(t - 1) + x[t - 1] / (x[t - 1] - x[t]));
    if (crossings.size() < 2) return 0.0;
    return (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
}

TEST(Delay, DigitalCrossfadesATimeChangeWhileAnalogAndTapeBendThePitch) {
    for (Type type : {digital, analog, tape}) {
        SCOPED_TRACE(type);
        ModuleRig<Delay> runner(48000.0, 64);
        plain(runner, type, mono, 0.0f, 1.0f);
        runner.set("tone", 16000.0f);
        Samples const tone = sine(1000.0, rate, 72000, 0.1);  // quiet: no saturation
        (void)runner.render({Samples(tone.begin(), tone.begin() + 24000)});
        runner.set("time", 200.0f);
        Channels const out = runner.render({Samples(tone.begin() + 24000, tone.end())});
        // 1 kHz is 48 samples a cycle. A glide to a longer time lowers the pitch while it
        // moves; a crossfade between two fixed taps keeps it.
        double const period = meanPeriod(out[0], 0, 2400);
        if (type == digital) {
            EXPECT_NEAR(period, 48.0, 0.05);
        } else {
            EXPECT_GT(period, 55.0);
        }
        // After the change has settled the echo is at the new time either way.
        EXPECT_NEAR(meanPeriod(out[0], 40000, 48000), 48.0, 0.05);
    }
}

// Taps are read a run of frames at a time, four frames at once where the processor
// allows; blocks of one frame read each alone. Modulated, fed back and in every type and
// layout, the echoes must be the same floats. 30 ms echoes come back many times in 0.4 s.
TEST(Delay, OutputDoesNotDependOnBlockSize) {
    struct Case {
        Type type;
        Layout layout;
    };
    for (Case const c : {Case{digital, mono}, Case{analog, pingPong}, Case{tape, dual}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", layout " << c.layout);
        kv::test::expectSameOutputForAnyBlockSize<Delay>(
            [&](ModuleRig<Delay>& rig) {
                rig.set("type", static_cast<float>(c.type));
                rig.set("stereo", static_cast<float>(c.layout));
                rig.set("time", 30.0f);
                rig.set("feedback", 0.8f);
                rig.set("modulation", 1.0f);
                rig.set("mix", 0.5f);
            },
            Channels{kv::test::noise(19200, 21), kv::test::noise(19200, 22)});
    }
}

TEST(Delay, TheTailLastsUntilTheRepeatsFallBySixtyDecibels) {
    struct Case {
        float feedback, timeMs, ratio;
        Layout layout;
        double seconds;
    };
    Case const cases[] = {
        {0.5f, 1000.0f, 0.75f, mono, 11.0657842847},  // ln(0.001)/ln(0.5) + 1 repeats of 1 s, + 0.1
        {0.0f, 380.0f, 0.75f, mono, 0.48},            // one repeat
        {0.0f, 500.0f, 2.0f, dual, 1.1},              // at the longer right time
        {0.0f, 500.0f, 2.0f, mono, 1.1},              // Right Time counts whatever the layout
        {0.9f, 2000.0f, 0.25f, dual, 2.0 * (std::log(0.001) / std::log(double(0.9f)) + 1.0) + 0.1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.feedback << ", " << c.timeMs << " ms");
        ModuleRig<Delay> runner(48000.0, 64);
        runner.set("feedback", c.feedback);
        runner.set("time", c.timeMs);
        runner.set("ratio", c.ratio);
        runner.set("stereo", static_cast<float>(c.layout));
        (void)runner.render({Samples(64, 0.0f)});
        EXPECT_NEAR(runner.module().tailSeconds(), c.seconds, 1e-6);
        EXPECT_EQ(runner.instance.tailSeconds(), runner.module().tailSeconds());
    }
}

TEST(Delay, TheTailIsReadWhileTheDelayPlays) {
    // A rebuild asks the playing delay for its tail on the control thread; the thread
    // sanitizer (scripts/tsan.sh) sees any value both threads touch without atomics. The
    // audio side allocates nothing and the flags are relaxed, so that nothing orders the
    // two threads for the sanitizer.
    ModuleRig<Delay> runner(48000.0, 64);
    runner.set("feedback", 0.0f);
    runner.set("ratio", 1.0f);
    runner.set("time", 500.0f);
    (void)runner.render({Samples(64, 0.0f)});
    kv::AudioBuffer in(2, 64), out(2, 64);
    kv::ProcessContext context{.input = std::as_const(in).block(), .output = out.block()};
    std::atomic<int> reads{0};
    std::atomic<bool> done{false};
    std::thread audio([&] {
        {
            // Plays on until the control thread has read many times while it played.
            AudioThreadScope scope("Delay::process");
            for (int block = 0; block < 512 || reads.load(std::memory_order_relaxed) < 1000; ++block)
                runner.instance.process(context);
        }
        done.store(true, std::memory_order_relaxed);
    });
    while (!done.load(std::memory_order_relaxed)) {
        double const tail = runner.instance.tailSeconds();
        EXPECT_DOUBLE_EQ(tail, 0.6);  // 500 ms, one repeat, 100 ms more
        reads.fetch_add(1, std::memory_order_relaxed);
    }
    audio.join();
}

TEST(Delay, ASyncedTimeFollowsTheTransport) {
    ModuleRig<Delay> runner(48000.0, 64);
    plain(runner, digital, mono, 0.0f, 1.0f);
    runner.set("sync", 3.0f);  // 1/4 at 90 BPM: 2/3 s
    Channels const out = runner.render({impulse(48000)}, 0, kv::Transport{.tempoBpm = 90.0});
    EXPECT_EQ(peak(out[0], 0, 32000), 0.0f);
    EXPECT_NEAR(area(out[0], 32000, 48000), 1.0, 1e-3);
}

TEST(Delay, RingsOnAfterBypass) {
    ModuleRig<Delay> runner(48000.0, 64);
    plain(runner, digital, mono, 0.5f, 0.5f);
    (void)runner.render({impulse(64)});
    runner.set("bypass", 1.0f);
    Channels const out = runner.render({Samples(20000, 0.0f)});
    // The repeats at 100 and 200 ms (64 frames before this block began) still sound.
    EXPECT_GT(peak(out[0], 4700, 4800), 0.1f);
    EXPECT_GT(peak(out[0], 9500, 9600), 0.02f);
}

TEST(Delay, StaysFiniteForEveryHostTransport) {
    expectFiniteForEveryTransport<Delay>();
}

}  // namespace
