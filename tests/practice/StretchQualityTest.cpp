/*
 * Measures what kv::BackingPlayer does to a clip when speed and pitch change, and checks
 * GrainSearch against its literal form. For a stretch case, partialsOf() and render() build a clip
 * of known frequencies, the player plays it, and powerSpectrum() and peakNear() analyse the output
 * after the fade-in. Four properties are held to bounds: energy on the shifted partials, level
 * over time, pitch, and the position reached in the clip. The search test feeds the same tone and
 * places to the literal, SSE2 and automatic variants and wants identical starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "BackingRun.h"
#include "Measures.h"
#include "Signals.h"
#include "kv/dsp/Fft.h"
#include "kv/practice/BackingPlayer.h"
#include "kv/practice/GrainSearch.h"

namespace {

using kv::test::rate;

constexpr std::uint64_t analysedFrames = 131072;  // 2.7 s: 0.37 Hz bins
constexpr std::uint64_t settleFrames = 2400;      // the 5 ms fade-in and a margin

enum class Material { sine, harmonics, triad };

// speed scales how fast the clip is used up and semitones moves its partials; the test expects
// neither to affect the other.
struct StretchCase {
    double speed;
    double semitones;
    Material material;
    double rootHz;  // the sine's or harmonic tone's frequency; unused by the triad
};

std::string nameOf(testing::TestParamInfo<StretchCase> const& info) {
    StretchCase const& c = info.param;
    std::string const material =
        c.material == Material::sine ? "Sine" : c.material == Material::harmonics ? "Harmonics" : "Triad";
    // Writes hundredths and spells the sign out, because test names cannot hold a point or a
    // minus. A 110 Hz sine at speed 0.75 and -12 semitones becomes
    // "Sine110_speed75_pitchminus1200".
    auto const number = [](double x) {
        std::string text = std::to_string(static_cast<int>(std::lround(std::abs(x) * 100)));
        return (x < 0 ? "minus" : "") + text;
    };
    return material + (c.material == Material::triad ? "" : std::to_string(static_cast<int>(c.rootHz))) +
           "_speed" + number(c.speed) + "_pitch" + number(c.semitones);
}

/// The partials (Hz, amplitude) of a case's clip.
std::vector<std::pair<double, double>> partialsOf(StretchCase const& c) {
    switch (c.material) {
        case Material::sine:
            return {{c.rootHz, 0.5}};
        case Material::harmonics: {
            std::vector<std::pair<double, double>> partials;
            // Amplitudes fall as 0.3 / h. Even if all eight peaks met, the sum would be 0.3 *
            // 2.718 = 0.82, below full scale.
            for (int h = 1; h <= 8; ++h) partials.emplace_back(c.rootHz * h, 0.3 / h);
            return partials;
        }
        case Material::triad:
            // A major: A3, C#4, E4.
            return {{220.0, 0.25}, {277.1826, 0.25}, {329.6276, 0.25}};
    }
    return {};
}

kv::test::Samples render(std::vector<std::pair<double, double>> const& partials, std::uint64_t frames) {
    kv::test::Samples x(frames, 0.0f);
    for (auto const& [hz, amplitude] : partials) {
        kv::test::Samples const tone = kv::test::sine(hz, rate, frames, amplitude, 0.3 * hz);
        for (std::uint64_t t = 0; t < frames; ++t) x[t] += tone[t];
    }
    return x;
}

/// Blackman-Harris (4 terms) power spectrum of x[from, from + analysedFrames): side lobes
/// 92 dB down, main lobe ±4 bins, so a partial's energy stays within 1.5 Hz of it.
std::vector<double> powerSpectrum(kv::test::Samples const& x, std::uint64_t from) {
    std::vector<float> windowed(analysedFrames);
    for (std::uint64_t n = 0; n < analysedFrames; ++n) {
        // The caller has to supply analysedFrames samples from `from` on; nothing here checks the
        // length.
        double const a = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(analysedFrames);
        // The weight is about 0.00006 at the first sample and 1 in the middle. Without this taper
        // a partial that does not fit a whole number of periods would leak over the spectrum and
        // count as energy off the partials.
        double const w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        windowed[n] = static_cast<float>(w * x[from + n]);
    }
    kv::dsp::Fft fft;
    fft.prepare(analysedFrames);
    std::vector<float> re(fft.bins()), im(fft.bins());
    fft.forward(windowed, re, im);
    std::vector<double> power(fft.bins());
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = double(re[k]) * re[k] + double(im[k]) * im[k];
    return power;
}

/// The frequency of the strongest bin within ±3 % of `hz`, refined by a parabola through
/// the log powers around it.
double peakNear(std::vector<double> const& power, double hz) {
    // One bin is 0.37 Hz, which at 110 Hz is nearly 6 cents. The test allows 2 cents, so the
    // strongest bin alone would be too coarse.
    double const binHz = rate / static_cast<double>(analysedFrames);
    auto const low = static_cast<std::size_t>(hz * 0.97 / binHz);
    auto const high = static_cast<std::size_t>(hz * 1.03 / binHz);
    std::size_t best = low;
    for (std::size_t k = low; k <= high; ++k)
        if (power[k] > power[best]) best = k;
    double const a = std::log(power[best - 1]), b = std::log(power[best]), c = std::log(power[best + 1]);
    // The top of the parabola through the three points, in bins from best. With a = 1, b = 3 and c
    // = 2 it is 0.5 * -1 / -3 = 0.17, a little towards the larger neighbour; equal neighbours give
    // 0.
    double const delta = 0.5 * (a - c) / (a - 2 * b + c);
    return (static_cast<double>(best) + delta) * binHz;
}

class StretchQuality : public testing::TestWithParam<StretchCase> {};

// Each row fails a search that misaligns grains (sidebands at the 40 Hz hop rate fall
// outside ±3 % of every partial and the level wobbles), a grain read at the wrong ratio
// (pitch) or an analysis hop of the wrong length (position).
TEST_P(StretchQuality, KeepsThePartialsTheLevelThePitchAndThePace) {
    StretchCase const c = GetParam();
    // 12 semitones double each frequency, -12 halve it, and 7 multiply it by 1.498.
    double const ratio = std::exp2(c.semitones / 12.0);
    std::uint64_t const frames = settleFrames + analysedFrames;
    auto const partials = partialsOf(c);
    // The player uses up speed clip frames per output frame: 133472 output frames at speed 1.5
    // need 200208. The 4800 more keep the clip from ending within the measurement.
    kv::test::Samples const clip =
        render(partials, static_cast<std::uint64_t>(static_cast<double>(frames) * c.speed) + 4800);

    kv::BackingPlayer player;
    player.prepare(rate);
    player.setSpeed(c.speed);
    player.setPitch(c.semitones);
    ASSERT_TRUE(player.load(kv::test::clipOf(clip)));
    ASSERT_TRUE(player.play(true));
    kv::test::Played const played = kv::test::playBacking(player, frames, 256, 1);
    kv::test::Samples const& out = played.out[0];

    std::vector<double> const power = powerSpectrum(out, settleFrames);
    double const binHz = rate / static_cast<double>(analysedFrames);
    double total = 0.0, near = 0.0;
    for (std::size_t k = 0; k < power.size(); ++k) {
        double const hz = static_cast<double>(k) * binHz;
        total += power[k];
        // The band scales with the shifted partial: 110 Hz moved up an octave accepts 220 Hz ± 6.6
        // Hz.
        bool const onPartial = std::any_of(partials.begin(), partials.end(), [&](auto const& partial) {
            return std::abs(hz - partial.first * ratio) <= 0.03 * partial.first * ratio;
        });
        if (onPartial) near += power[k];
    }
    bool const triad = c.material == Material::triad;
    // The triad's partials share no short period that grains could be lined up on, so it gets 1 %
    // of stray energy, where the other materials get 0.1 %, and 3 dB of level change instead of 1.
    EXPECT_GE(near / total, triad ? 0.99 : 0.999) << "energy off the partials: " << 100.0 * (1.0 - near / total)
                                                  << " %";

    // The first second of the unprocessed clip is the reference, as neither speed nor pitch should
    // alter the level. The shortest clip, at speed 0.5, has 71536 frames and so covers it.
    double const expectedDb = kv::test::levelDb(clip, 0, 48000);
    double worst = 0.0;
    // Takes 27 windows of 100 ms that fit whole behind the settling time and keeps the worst, so a
    // short dip is not averaged away.
    for (std::uint64_t from = settleFrames; from + 4800 <= frames; from += 4800)
        worst = std::max(worst, std::abs(kv::test::levelDb(out, from, from + 4800) - expectedDb));
    EXPECT_LE(worst, triad ? 3.0 : 1.0) << "level of a 100 ms window off by " << worst << " dB";

    // The triad has no root: its rootHz is 0, and the cents below would divide by it.
    if (!triad) {
        double const measured = peakNear(power, c.rootHz * ratio);
        EXPECT_NEAR(1200.0 * std::log2(measured / (c.rootHz * ratio)), 0.0, 2.0) << "measured " << measured << " Hz";
        // The position counts clip frames, so at speed 0.5 the 133472 output frames must end
        // within one frame of 66736.
        EXPECT_NEAR(static_cast<double>(player.shown().position), c.speed * static_cast<double>(frames), 1.0);
    }
}

// Four speeds times five pitches, each with two roots in two materials plus one triad, make 100
// cases.
std::vector<StretchCase> stretchCases() {
    std::vector<StretchCase> cases;
    for (double const speed : {0.5, 0.75, 1.25, 1.5})
        for (double const semitones : {-12.0, -5.0, 1.0, 7.0, 12.0}) {
            for (double const root : {110.0, 440.0}) {
                cases.push_back({speed, semitones, Material::sine, root});
                cases.push_back({speed, semitones, Material::harmonics, root});
            }
            cases.push_back({speed, semitones, Material::triad, 0.0});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, StretchQuality, testing::ValuesIn(stretchCases()), nameOf);

// The two playback ratios and the wanted start of the next grain, in fractional clip frames.
struct SearchCase {
    double lastRatio, ratio, nextStart;
};

class GrainSearchPaths : public testing::TestWithParam<SearchCase> {};

// The side-by-side scoring must pick what one-offset-at-a-time scoring picks, on every
// instruction set, also where the search reaches the clip's edges.
TEST_P(GrainSearchPaths, PickTheSameStartAsTheLiteralSearch) {
    SearchCase const c = GetParam();
    kv::test::Samples const mono = kv::test::noise(20000, 21);
    kv::test::Samples tone = render({{196.0, 0.3}, {392.0, 0.2}, {1210.0, 0.05}}, 20000);
    // A little noise on the tone keeps stretches one period apart from being identical, so the
    // candidate starts differ in their samples.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] += 0.05f * mono[i];
    // Puts the last start 960 frames earlier. For nextStart 300.3 that is -659.7, in front of the
    // clip.
    double const lastStart = c.nextStart - 1200.0 * 0.8;
    kv::GrainSearch literal;
    literal.prepare(1200, 576, kv::GrainSearch::Instructions::literal);
    double const expected = literal.find(tone, lastStart, c.lastRatio, c.nextStart, c.ratio);
    // Compares with exact equality, not a tolerance. The automatic variant may use AVX2 or SSE2
    // depending on the machine, so the failure text asks the search which one ran.
    for (auto const instructions : {kv::GrainSearch::Instructions::sse2, kv::GrainSearch::Instructions::automatic}) {
        kv::GrainSearch search;
        search.prepare(1200, 576, instructions);
        EXPECT_EQ(search.find(tone, lastStart, c.lastRatio, c.nextStart, c.ratio), expected)
            << (search.usesAvx2() ? "avx2" : "sse2");
    }
}

INSTANTIATE_TEST_SUITE_P(Places, GrainSearchPaths,
                         testing::Values(SearchCase{1.0, 1.0, 8000.25}, SearchCase{1.189, 1.189, 6100.7},
                                         SearchCase{0.5, 0.5, 9000.1}, SearchCase{2.0, 1.5, 5000.5},
                                         SearchCase{1.0, 2.0, 300.3},      // reaches before the clip
                                         SearchCase{0.75, 2.0, 17600.9}));  // reaches past its end

}  // namespace
