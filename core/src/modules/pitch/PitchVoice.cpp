/*
 * Shifts pitch by reading a ring of past input at a moving distance: the delay changes by 1 −
 * ratio per sample, so the read head nears the present for upward shifts and falls behind for
 * downward ones. Before it runs out of room, plan() picks a jump by a lag at which the signal
 * resembles itself, startFade() places a second head there, and process() crossfades to it while
 * hurry() watches the room left. push() must run before these, since it writes the ring, a
 * band-limited copy against aliasing and a decimated copy for the lag search.
 */
#include "kv/modules/pitch/PitchVoice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace kv::modules::pitch {

namespace {

constexpr double lowestRatio = 2.0 / 9.0;
constexpr double highestRatio = 4.5;
/// The band-limited copy lags the raw history by this much, whatever the kernel's length.
constexpr std::uint64_t bandLate = 40;
constexpr double sincHalfWidth = 8.0;
constexpr double kaiserBeta = 8.0;

std::uint64_t roundedSamples(double x) noexcept {
    return x > 0.0 ? static_cast<std::uint64_t>(std::round(x)) : 0;
}

/// The zeroth-order modified Bessel function as its power series, stopped once a term is
/// negligible.
double besselI0(double a) noexcept {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 63; ++k) {
        double const ratio = a / (2.0 * k);
        term *= ratio * ratio;
        sum += term;
        if (term < 1e-18 * sum) break;
    }
    return sum;
}

/// sin(πx)/(πx) under a Kaiser window of half-width 8.
double windowedSinc(double x) noexcept {
    double const ax = std::abs(x);
    if (ax >= sincHalfWidth) return 0.0;
    double const nearest = std::round(x);
    if (std::abs(x - nearest) < 1e-9) return nearest == 0.0 ? 1.0 : 0.0;
    double const r = x / sincHalfWidth;
    double const px = std::numbers::pi * x;
    return std::sin(px) / px * besselI0(kaiserBeta * std::sqrt(1.0 - r * r)) / besselI0(kaiserBeta);
}

}  // namespace

double PitchVoice::conditionRatio(double ratio) noexcept {
    if (std::isnan(ratio)) return 1.0;
    ratio = std::clamp(ratio, lowestRatio, highestRatio);
    return std::abs(ratio - 1.0) <= 1e-6 ? 1.0 : ratio;
}

void PitchVoice::prepare(double sampleRate) {
    // A rate that is not finite or is under 8000 Hz counts as 8000, so a rate of 0 still yields
    // working buffers.
    double const rate = std::isfinite(sampleRate) ? std::max(sampleRate, 8000.0) : 8000.0;
    // At 48000 Hz, 0.034 s is about 1632 samples, rounded up to a ring of 2048.
    historyLength = std::bit_ceil(static_cast<std::uint64_t>(std::ceil(0.034 * rate)));
    decimation = std::max<std::uint64_t>(1, roundedSamples(rate / 12000.0));
    coarseLags = static_cast<std::uint64_t>(std::floor(0.016 * rate)) / decimation;
    auto const twelveMs = static_cast<std::uint64_t>(std::floor(0.012 * rate));
    coarseWindow = std::max<std::uint64_t>(8, twelveMs / decimation / 8 * 8);
    // Room for the oldest sample the search reads: the end of the window, moved back by the
    // longest lag.
    coarseLength = std::bit_ceil(coarseWindow + coarseLags + 4);
    windowStep = std::max<std::uint64_t>(1, decimation / 2);
    std::uint64_t const windowLength = twelveMs / windowStep;
    homeDelay = roundedSamples(0.005 * rate);
    maxDelay = static_cast<double>(historyLength - bandLate);
    guardDelay = 0.002 * rate;
    jumpMin = 0.004 * rate;
    jumpMax = 0.016 * rate;
    spliceHold = 0.005 * rate;
    jumpFloor = 0.0015 * rate;
    fadeLongest = 0.005 * rate;
    fadeShortest = std::max(4.0, 0.00033 * rate);
    blockLength = std::max<std::uint64_t>(2, roundedSamples(0.001 * rate));
    homeWait = static_cast<std::uint64_t>(std::floor(0.002 * rate));

    // Each ring is stored twice, a full length apart, so a backward read from the second copy
    // needs no wrapping.
    history.assign(2 * historyLength, 0.0f);
    bandHistory.assign(2 * historyLength, 0.0f);
    coarseHistory.assign(2 * coarseLength, 0.0f);
    // 256 entries per unit over eight units; the last two stay zero, so interpolation may read one
    // past the filled ones.
    sincTable.assign(2050, 0.0f);
    for (std::size_t i = 0; i < 2048; ++i) sincTable[i] = static_cast<float>(windowedSinc(i / 256.0));
    // One row of 16 taps per 1/256 of a sample. Row 256 stands for a whole extra sample and lets
    // read() blend row 255 with a next one.
    kernelTable.assign(257 * 16, 0.0f);
    for (std::size_t i = 0; i <= 256; ++i)
        for (std::size_t j = 0; j < 16; ++j)
            kernelTable[i * 16 + j] = static_cast<float>(windowedSinc(std::abs(8.0 - i / 256.0 - double(j))));
    window.assign(windowLength, 0.0f);
    for (std::size_t i = 0; i < windowLength; ++i)
        window[i] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 0.5) / windowLength));
    coarseValues.assign(coarseLags + 2, 1.0);
    // The widest call of fineMatch() has a radius of decimation / 2 + 1 and takes 2 × radius + 9
    // values: 15 for a decimation of 4.
    fineValues.assign((decimation & ~std::uint64_t{1}) + 11, 0.0);
    reset();
}

void PitchVoice::reset() noexcept {
    std::fill(history.begin(), history.end(), 0.0f);
    std::fill(bandHistory.begin(), bandHistory.end(), 0.0f);
    std::fill(coarseHistory.begin(), coarseHistory.end(), 0.0f);
    bandKernel.fill(0.0f);
    bandTaps = 0;
    bandOffset = bandLate;
    bandRatio = 0.0;
    writeIndex = coarseIndex = 0;
    decimateCount = 0;
    decimateSum = 0.0f;
    blockEnergies.fill(0.0f);
    energySum = 0.0f;
    energyCount = 0;
    validLength = historyLength;
    delayA = delayB = static_cast<double>(homeDelay);
    fading = false;
    fadePosition = fadeStep = 0.0;
    fadeLikeness = 1.0f;
    spliceAt = spliceHold;
    fineCount = 0;
    homeCount = 0;
    lastLag = 0.0;
    reuseCount = 0;
}

float PitchVoice::kernelAt(float x) const noexcept {
    float const index = std::abs(x) * 256.0f;
    if (!(index <= 2047.0f)) return 0.0f;
    auto const i = static_cast<std::size_t>(index);
    float const f = index - static_cast<float>(i);
    return sincTable[i] + (sincTable[i + 1] - sincTable[i]) * f;
}

float PitchVoice::bandLimited(double ratio) noexcept {
    if (std::abs(ratio - bandRatio) > 2e-5 * ratio) {
        // A low-pass at the input's Nyquist ÷ ratio: the sinc stretched by the ratio.
        bandRatio = ratio;
        auto const half = std::min<std::uint64_t>(37, static_cast<std::uint64_t>(std::floor(8.0 * ratio)));
        bandKernel.fill(0.0f);
        auto const r = static_cast<float>(ratio);
        for (std::uint64_t i = 0; i <= 2 * half; ++i)
            bandKernel[i] = kernelAt((static_cast<float>(i) - static_cast<float>(half)) / r) / r;
        // Rounded up to a multiple of four: at ratio 2, half is 16 and its 33 taps become 36, the
        // extra three being zero.
        bandTaps = (2 * half) / 4 * 4 + 4;
        // Puts the kernel's centre at a delay of 40 for any length. At ratio 4.5, half is 36, the
        // offset 76 and the last of 76 taps reads one sample back, so the kernel stays behind the
        // newest input.
        bandOffset = half + bandLate;
    }
    float sum = 0.0f;
    float const* newest = &history[writeIndex + historyLength];
    for (std::uint64_t i = 0; i < bandTaps; ++i) sum += bandKernel[i] * *(newest - (bandOffset - i));
    return sum;
}

void PitchVoice::push(float x, double ratio) noexcept {
    writeIndex = (writeIndex + 1) % historyLength;
    history[writeIndex] = history[writeIndex + historyLength] = x;
    // Without an upward shift the copy is the plain input at the same 40-sample lag, so the ring
    // is already filled when the ratio next passes 1.
    float const band = ratio > 1.0 ? bandLimited(ratio) : rawBack(bandLate);
    bandHistory[writeIndex] = bandHistory[writeIndex + historyLength] = band;

    decimateSum += x;
    if (++decimateCount >= decimation) {
        coarseIndex = (coarseIndex + 1) % coarseLength;
        coarseHistory[coarseIndex] = coarseHistory[coarseIndex + coarseLength] =
            decimateSum / static_cast<float>(decimation);
        decimateSum = 0.0f;
        decimateCount = 0;
    }

    // Counts the samples since the last onset, growing back to the whole ring.
    validLength = std::min(historyLength, validLength + 1);

    // An onset: a block far louder than any of the four before the last one. Splices must
    // then not reach back before it.
    energySum += x * x;
    if (++energyCount >= blockLength) {
        // Index 4 is the block just before this one; leaving it out keeps an onset detectable that
        // began late in that block. The factor of 100 in energy is 20 dB.
        float const before = *std::max_element(blockEnergies.begin(), blockEnergies.begin() + 4);
        if (energySum > static_cast<float>(blockLength) * 1e-8f && energySum > 100.0f * before)
            validLength = blockLength - 1;
        std::copy(blockEnergies.begin() + 1, blockEnergies.end(), blockEnergies.begin());
        blockEnergies[4] = energySum;
        energySum = 0.0f;
        energyCount = 0;
    }
}

// Places the second head and sets the fade's speed. A `longest` below fadeShortest, even a
// negative one, yields fadeShortest; likeness 0.6 and above earns the full length. At 48000 Hz
// with 240 samples allowed, likeness 0.3 gives 15.84 + 224.16 × 0.5 ≈ 128 samples.
void PitchVoice::startFade(double target, float likeness, double longest) noexcept {
    double const length = std::max(std::min(longest, fadeLongest), fadeShortest);
    double const t = std::clamp(likeness / 0.6, 0.0, 1.0);
    delayB = target;
    fadeLikeness = likeness;
    fadePosition = 0.0;
    // Alike material gets the longest fade allowed; unrelated material the shortest.
    fadeStep = 1.0 / (fadeShortest + (length - fadeShortest) * t);
    fading = true;
    spliceAt = spliceHold;
    homeCount = 0;
}

// Decides, while no fade runs, whether to start one. Ratio 1 brings the head home, above 1 it
// jumps back before reaching the present, and below 1 it jumps forward once it has fallen far
// enough behind.
void PitchVoice::plan(double ratio) noexcept {
    double const valid = static_cast<double>(validLength);
    double const block = static_cast<double>(blockLength);
    // Positive when the head still reads sound from before the last onset.
    double const excess = delayA - valid;
    if (ratio == 1.0) {
        if (delayA == static_cast<double>(homeDelay)) return;
        // The delay stands still at ratio 1 and would keep any leftover distance. Waiting 2 ms
        // ignores ratios that only pass through 1.
        if (++homeCount < homeWait) return;
        auto const lag =
            static_cast<std::uint64_t>(std::round(std::abs(delayA - static_cast<double>(homeDelay))));
        float const likeness = lag == 0 ? 1.0f : likenessAt(lag);
        startFade(static_cast<double>(homeDelay), likeness, std::max(fadeShortest, fadeLongest));
        return;
    }
    homeCount = 0;
    if (ratio > 1.0) {
        // 49 is the band copy's 40 samples plus the 9 that read() asks for beyond it. At 48000 Hz
        // the jump falls due under 96 + 50 = 146 samples.
        if (delayA - 49.0 < guardDelay + 1.0) {
            double const room = valid - delayA - block;
            Match match;
            if (excess > 0.0 || room >= jumpMax) {
                match = findMatch(jumpMin, jumpMax, jumpMax);
            } else {
                // Soon after an onset there is little new sound to jump into, so the lag range
                // shrinks with it: a room of 150 samples at 48000 Hz searches lags 75 to 150.
                double const high = std::max(block / 2.0 + jumpFloor, room);
                double const low = std::clamp(high / 2.0, jumpFloor, jumpMin);
                match = findMatch(low, high, high);
            }
            double const target = std::min(maxDelay, delayA + match.lag);
            // The old head loses ratio − 1 samples of delay per sample, which bounds how long it
            // can go on: at ratio 2 with delay 145 and a lag of 180, min(96, 90) = 90 samples.
            double const longest = std::min(delayA - 49.0, match.lag / 2.0) / (ratio - 1.0);
            startFade(target, match.likeness, longest);
        } else if (excess > ratio * fadeShortest + block / 2.0 &&
                   delayA < guardDelay + 50.0 + jumpMin - block) {
            // The head would read into the previous note: move it past the onset at once.
            delayB = guardDelay + 50.0 + jumpMin;
            fadeLikeness = 0.0f;
            fadePosition = 0.0;
            fadeStep = 1.0 / fadeShortest;
            fading = true;
            spliceAt = spliceHold;
            homeCount = 0;
        }
        return;
    }
    // Below 1 the head falls behind; it may jump towards the present by up to `reach`.
    double const d = static_cast<double>(decimation);
    // The largest forward jump that still lands behind the guard, with a margin for the coarse
    // search's step.
    double const reach = delayA - (guardDelay + 50.0) - (d + 3.0);
    if (reach < spliceAt) return;
    // A known period that does not fit yet is waited for rather than replaced by another lag.
    if (lastLag > reach && lastLag <= jumpMax) {
        spliceAt = std::min(lastLag + d + 2.0, jumpMax);
        return;
    }
    double limit = std::min(jumpMax, reach);
    if (reach < jumpMax && excess > 0.0) {
        // A head still before the onset may not land on it: the jump stops half a block short, and
        // if that leaves too little, plan() looks again one block later.
        limit = std::min(excess - block / 2.0, limit);
        if (limit < d + jumpMin) {
            spliceAt = reach + block;
            return;
        }
    }
    Match const match = findMatch(jumpMin, jumpMax, limit);
    if (match.beyondLimit)
        spliceAt = std::min(match.lag + d + 2.0, jumpMax);
    else
        startFade(delayA - match.lag, match.likeness, 0.5 * match.lag / (1.0 - ratio));
}

// The ratio can change during a fade, and with it the speed at which the heads drift. This counts
// the samples left until one of them hits its limit and raises fadeStep to finish in that time; it
// does not slow a fade. With ratio 1 the heads stand still and nothing is due.
void PitchVoice::hurry(double ratio) noexcept {
    double budget = 0.0;
    if (ratio > 1.0) {
        if (std::min(delayA, delayB) <= static_cast<double>(validLength))
            budget = std::min(delayA - 49.0, delayB - 49.0 - guardDelay / 2.0) / (ratio - 1.0);
    } else if (ratio < 1.0) {
        budget = (maxDelay - std::max(delayA, delayB)) / (1.0 - ratio);
    } else {
        return;
    }
    // End the fade before either head reaches its limit.
    double const length = std::max(fadeShortest, budget);
    if (1.0 - fadePosition > fadeStep * length) fadeStep = (1.0 - fadePosition) / length;
}

PitchVoice::Match PitchVoice::findMatch(double low, double high, double limit) noexcept {
    // A steady note tends to keep its period, so the last lag is tried first, within about a
    // sample. After eight reuses in a row a full search runs, so one choice does not stick for
    // good.
    if (lastLag >= low && std::min(limit, high) >= lastLag && reuseCount <= 7) {
        auto const [lag, likeness] = fineMatch(static_cast<std::uint64_t>(std::round(lastLag)), 1);
        if (likeness >= 0.95f) {
            ++reuseCount;
            lastLag = lag;
            return {lag, likeness, false};
        }
    }
    lastLag = 0.0;
    reuseCount = 0;
    double const d = static_cast<double>(decimation);
    auto const coarseLow = static_cast<std::uint64_t>(std::max(0.0, std::ceil(low / d)));
    std::uint64_t const coarseHigh =
        std::max(coarseLow, static_cast<std::uint64_t>(std::max(0.0, std::floor(high / d))));
    std::uint64_t const coarseLimit =
        std::clamp(static_cast<std::uint64_t>(std::floor(std::max(0.0, limit) / d)), coarseLow, coarseHigh);
    bool beyond = false;
    Dip const dip = coarseDip(coarseLow, coarseHigh, coarseLimit, beyond);
    // Back to full-rate samples: coarse lag 50 with offset 0.25 and decimation 4 gives 201.
    double const lag0 = (static_cast<double>(dip.lag) + dip.offset) * d;
    if (beyond) return {lag0, 0.0f, true};
    auto const [lag, likeness] =
        fineMatch(static_cast<std::uint64_t>(std::max(0.0, std::round(lag0))), decimation / 2 + 1);
    if (likeness >= 0.9f) lastLag = lag;
    return {lag, likeness, false};
}

PitchVoice::Dip PitchVoice::coarseDip(std::uint64_t low, std::uint64_t high, std::uint64_t limit,
                                      bool& beyondLimit) noexcept {
    high = std::min(high, coarseLags + 1);
    low = std::min(low, high);
    limit = std::clamp(limit, low, high);
    float const* newest = &coarseHistory[coarseIndex + coarseLength];
    double recentEnergy = 0.0;
    for (std::uint64_t i = 0; i < coarseWindow; ++i)
        recentEnergy += double(newest[-std::ptrdiff_t(i)]) * newest[-std::ptrdiff_t(i)];
    for (std::uint64_t k = low; k <= high; ++k) {
        double product = 0.0, lagged = 0.0;
        for (std::uint64_t i = 0; i < coarseWindow; ++i) {
            float const y = newest[-std::ptrdiff_t(i)];
            float const z = newest[-std::ptrdiff_t(i + k)];
            product += double(y) * z;
            lagged += double(z) * z;
        }
        double const denominator = recentEnergy + lagged;
        // 0 for identical stretches, 1 for unrelated ones, up to 2 for inverted ones. Silence has
        // no energy to divide by and counts as unrelated.
        coarseValues[k] = denominator > 1e-20 ? 1.0 - 2.0 * product / denominator : 1.0;
    }
    Dip dip = firstDeepDip(low, high);
    // A good dip past the limit is reported rather than used, so that plan() can wait until the
    // head may jump that far. A poor one gives way to the best within the limit.
    beyondLimit = dip.value <= 0.2 && dip.lag > limit;
    if (dip.lag > limit && dip.value > 0.2) dip = firstDeepDip(low, limit);
    return dip;
}

PitchVoice::Dip PitchVoice::firstDeepDip(std::uint64_t from, std::uint64_t to) const noexcept {
    if (from > to) return {from, 1.0, 0.0};
    std::uint64_t deepest = from;
    for (std::uint64_t k = from + 1; k <= to; ++k)
        if (coarseValues[k] < coarseValues[deepest]) deepest = k;
    double const m = coarseValues[deepest];
    // The shortest lag whose dip is nearly as deep as the deepest: not a multiple of the period.
    double const threshold = m + 0.1 * std::max(0.0, 1.0 - m);
    for (std::uint64_t k = from; k <= to; ++k) {
        double const v = coarseValues[k];
        bool const fallingIn = k == from || v <= coarseValues[k - 1];
        bool const risingOut = k == to || v <= coarseValues[k + 1];
        if (!fallingIn || !risingOut) continue;
        double offset = 0.0, value = v;
        if (k > from && k < to) {
            double const before = coarseValues[k - 1], after = coarseValues[k + 1];
            double const curvature = before - 2.0 * v + after;
            if (curvature > 0.0) {
                // The vertex of the parabola through three values: 0.3, 0.1 and 0.2 give an offset
                // of 0.5 × 0.1 / 0.3 ≈ 0.17 towards the lower neighbour.
                offset = 0.5 * (before - after) / curvature;
                value = v - 0.25 * (before - after) * offset;
            }
        }
        if (value <= threshold) return {k, value, offset};
    }
    return {deepest, m, 0.0};
}

// Compares the newest 12 ms with the stretch `lag` earlier, weighted by the window so that the
// edges count little. `energy` returns the weighted power of both, which callers divide by. The
// lag is capped so that the oldest read stays inside the ring.
double PitchVoice::difference(std::uint64_t lag, float& energy) const noexcept {
    std::uint64_t const span = window.size() * windowStep;
    lag = std::min(lag, historyLength - 1 - span);
    double d = 0.0, e = 0.0;
    for (std::uint64_t i = 0; i < window.size(); ++i) {
        float const p = rawBack(i * windowStep);
        float const q = rawBack(i * windowStep + lag);
        double const w = window[i];
        d += w * double(p - q) * double(p - q);
        e += w * (double(p) * p + double(q) * q);
    }
    energy = static_cast<float>(e);
    return d;
}

float PitchVoice::likenessAt(std::uint64_t lag) const noexcept {
    if (lag == 0) return 1.0f;
    float energy = 0.0f;
    double const d = difference(lag, energy);
    if (energy <= 1e-20f) return 0.0f;
    return static_cast<float>(std::clamp(1.0 - d / energy, 0.0, 1.0));
}

// Takes a position counted from fineValues[0], valid once fineMatch() has set fineCount. At a
// whole position inside the range the result is the stored value itself; past either end the
// outermost value is repeated.
double PitchVoice::differenceBetween(double position) const noexcept {
    // The 6-point Lagrange polynomial through the fine values around the position.
    double const base = std::floor(position);
    double const t = position - base;
    auto const last = static_cast<std::int64_t>(fineCount) - 1;
    double sum = 0.0;
    for (int j = -2; j <= 3; ++j) {
        double weight = 1.0;
        for (int m = -2; m <= 3; ++m)
            if (m != j) weight *= (t - m) / static_cast<double>(j - m);
        std::int64_t const index =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(base) + j, 0, std::max<std::int64_t>(last, 0));
        sum += weight * fineValues[static_cast<std::size_t>(index)];
    }
    return sum;
}

// Finds the best lag near `centre` to a fraction of a sample: it measures whole lags, picks the
// lowest, tries quarter steps around it, then refines with two parabolas. Four extra lags on both
// sides feed the six-point interpolation. With centre 200 and radius 3 it measures 193 to 207 and
// picks among 197 to 203.
std::pair<double, float> PitchVoice::fineMatch(std::uint64_t centre, std::uint64_t radius) noexcept {
    // Starting at 1 keeps out lag 0, where the signal trivially equals itself.
    std::uint64_t const first = centre > radius + 4 ? centre - radius - 4 : 1;
    std::uint64_t const count = std::min<std::uint64_t>(fineValues.size(), 2 * radius + 9);
    fineCount = count;
    std::array<float, 64> energies{};
    for (std::uint64_t i = 0; i < count; ++i)
        fineValues[i] = difference(first + i, energies[std::min<std::uint64_t>(i, 63)]);
    std::uint64_t best = 4;
    float energy = 0.0f;
    if (count >= 9) {
        for (std::uint64_t i = 5; i + 5 <= count; ++i)
            if (fineValues[i] < fineValues[best]) best = i;
        energy = energies[std::min<std::uint64_t>(best, 63)];
    }
    double p = static_cast<double>(best);
    double value = count > best ? fineValues[best] : 0.0;
    for (double offset : {-1.0, -0.75, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75, 1.0}) {
        double const candidate = differenceBetween(static_cast<double>(best) + offset);
        if (candidate < value) {
            value = candidate;
            p = static_cast<double>(best) + offset;
        }
    }
    for (double step : {0.25, 1.0 / 32.0}) {
        double const below = differenceBetween(p - step), at = differenceBetween(p),
                     above = differenceBetween(p + step);
        double const curvature = below - 2.0 * at + above;
        if (curvature > 0.0) p += std::clamp(0.5 * step * (below - above) / curvature, -step, step);
    }
    float const likeness =
        energy > 1e-20f
            ? static_cast<float>(std::clamp(1.0 - std::max(0.0, differenceBetween(p)) / energy, 0.0, 1.0))
            : 0.0f;
    return {static_cast<double>(first) + p, likeness};
}

float PitchVoice::read(double delay, double ratio) const noexcept {
    // The copy is already 40 samples late, so a delay of 100 reads it at 60. Too close to the
    // present for that, the raw ring is used instead.
    bool const band = ratio > 1.0 && delay - static_cast<double>(bandLate) >= 9.0;
    double d = band ? delay - static_cast<double>(bandLate) : delay;
    // Whatever a plan asked for, the 16 taps stay inside the ring.
    d = std::clamp(d, 8.0, maxDelay);
    std::vector<float> const& ring = band ? bandHistory : history;
    auto const n = static_cast<std::uint64_t>(d);
    double const phase = (d - static_cast<double>(n)) * 256.0;
    // A fraction of 0.3 gives 76.8: row 76, blended 0.8 of the way to row 77.
    auto const row = std::min<std::uint64_t>(static_cast<std::uint64_t>(phase), 255);
    auto const blend = static_cast<float>(phase - static_cast<double>(row));
    float const* lower = &kernelTable[row * 16];
    float const* upper = lower + 16;
    float const* newest = &ring[writeIndex + historyLength];
    float sum = 0.0f;
    for (std::uint64_t j = 0; j < 16; ++j) {
        float const tap = lower[j] + (upper[j] - lower[j]) * blend;
        // The taps lie from n + 8 down to n − 7 samples back, so a delay of 8 or more keeps them
        // all in the past.
        sum += tap * *(newest - std::ptrdiff_t(n + 8 - j));
    }
    return sum;
}

// At ratio 1.5 the head nears the present by half a sample per sample; at 0.5 it falls back by as
// much.
void PitchVoice::drift(double& delay, double ratio) const noexcept {
    delay = std::clamp(delay + 1.0 - ratio, 9.0, maxDelay);
}

float PitchVoice::process(float x, double ratio) noexcept {
    if (historyLength == 0) return 0.0f;
    ratio = conditionRatio(ratio);
    push(x, ratio);
    if (!fading)
        plan(ratio);
    else
        hurry(ratio);
    float out = read(delayA, ratio);
    if (fading) {
        float const b = read(delayB, ratio);
        double const s = fadePosition;
        double const j = s * s * (3.0 - 2.0 * s);
        // Unrelated material sums in power, alike material in amplitude: the divisor keeps
        // the loudness level through the fade either way.
        double const loudness = std::sqrt(1.0 - 2.0 * j * (1.0 - j) * (1.0 - fadeLikeness));
        // Halfway through, likeness 0 gives a divisor of √(1 − 0.5) ≈ 0.71, which undoes the 3 dB
        // dip of unrelated halves; likeness 1 gives a divisor of 1.
        out = static_cast<float>(((1.0 - j) * out + j * b) / loudness);
    }
    drift(delayA, ratio);
    if (fading) {
        drift(delayB, ratio);
        fadePosition += fadeStep;
        if (fadePosition >= 1.0) {
            delayA = delayB;
            fading = false;
        }
    }
    return std::abs(out) < 1e-30f ? 0.0f : out;
}

// Keeps the rings current without producing sound, at less cost than process(). The heads stand
// still, and a fade in progress is settled on its new head at once.
void PitchVoice::advance(float x, double ratio) noexcept {
    if (historyLength == 0) return;
    push(x, conditionRatio(ratio));
    if (fading) {
        delayA = delayB;
        fading = false;
    }
}

}  // namespace kv::modules::pitch
