#include "kv/assets/Resample.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace kv {

namespace {

constexpr double attenuationDb = 110.0;
constexpr int windowPoints = 8192;  // the table holds windowPoints + 1 values
constexpr double maxUpsampling = 1024.0;
constexpr std::uint64_t maxThreads = 8;

double besselI0(double x) {
    double const half = x / 2.0;
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 199; ++k) {
        term = term * (half * half) / (double(k) * double(k));
        sum += term;
        if (term <= sum * 1e-17) break;
    }
    return sum;
}

/// The Kaiser window from its centre (index 0) to its edge (index windowPoints),
/// tabulated so that no Bessel function is evaluated per tap.
std::vector<double> kaiserTable() {
    double const beta = 0.1102 * (attenuationDb - 8.7);
    double const norm = besselI0(beta);
    std::vector<double> table(windowPoints + 1);
    for (int j = 0; j <= windowPoints; ++j) {
        double const r = double(j) / windowPoints;
        table[std::size_t(j)] = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
    }
    return table;
}

struct Kernel {
    std::vector<double> window;
    double cutoff = 0.0;      // cycles per input frame
    double halfLength = 0.0;  // t, in input frames

    double windowAt(double distance) const noexcept {
        double const u = std::abs(distance) / halfLength * windowPoints;
        if (u >= windowPoints) return 0.0;
        auto const i = std::size_t(u);
        return window[i] + (u - double(i)) * (window[i + 1] - window[i]);
    }
    /// The sinc's sine is passed in, so that callers may step it from tap to tap.
    double at(double distance, double sine) const noexcept {
        double const sinc = std::abs(distance) < 1e-12 ? 2.0 * cutoff : sine / (std::numbers::pi * distance);
        return sinc * windowAt(distance);
    }
    double at(double distance) const noexcept {
        return at(distance, std::sin(2.0 * std::numbers::pi * cutoff * distance));
    }
};

/// The weighted sum of `count` inputs. Four running sums in turn, so that the adds do not
/// wait on each other (one sum makes each add wait for the one before it): about four
/// times the speed, the result the same to far below a float's precision.
double weightedSum(float const* x, double const* weights, std::size_t count) noexcept {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t m = 0;
    for (; m + 4 <= count; m += 4)
        for (std::size_t k = 0; k < 4; ++k) sums[k] += double(x[m + k]) * weights[m + k];
    for (; m < count; ++m) sums[0] += double(x[m]) * weights[m];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

bool isUsableRate(double rate) noexcept { return std::isfinite(rate) && rate > 0.0; }

AudioBuffer copyOf(ConstAudioBlock block) {
    AudioBuffer out(block.channelCount, block.frameCount);
    for (std::uint64_t c = 0; c < block.channelCount; ++c)
        if (block.frameCount > 0) std::copy_n(block.channel(c), block.frameCount, out.channel(c));
    return out;
}

}  // namespace

namespace detail {
std::uint64_t resampleHalfLength(double fromRate, double toRate) noexcept {
    double const f = 0.5 * std::min(toRate / fromRate, 1.0);
    double const transition = (1.0 - 0.9) * f;
    // Kaiser's length estimate for the attenuation: (A − 8) / (2.285 × 2π × Δ) taps.
    double const half =
        std::ceil(0.5 * (attenuationDb - 8.0) / (2.285 * 2.0 * std::numbers::pi * transition));
    // Absurd ratios would not fit the integer; past any input's length the value no longer matters.
    constexpr double longest = double(std::uint64_t(1) << 52);
    return half < longest ? std::uint64_t(half) : std::uint64_t(longest);
}
}  // namespace detail

AudioBuffer resample(ConstAudioBlock block, double fromRate, double toRate) {
    if (!isUsableRate(fromRate) || !isUsableRate(toRate) || fromRate == toRate || block.frameCount == 0)
        return copyOf(block);

    double const ratio = toRate / fromRate;
    double const outLength = std::ceil(double(block.frameCount) * ratio - 1e-9);
    // Far beyond any memory; refused before the frame count could overflow.
    if (!(outLength <= double(std::uint64_t(1) << 40))) throw std::bad_alloc();
    // Each output frame weighs up to 2t inputs, and upsampling keeps t near 72 whatever
    // the ratio: the work grows with the ratio. No two real audio rates are further
    // apart than 1024-fold; a larger one (a file claiming a few hertz) would make a few
    // bytes cost minutes, so it is refused. Downsampling needs no bound: its kernel
    // never spans more than the block, so its work stays about 143 taps per input frame.
    if (ratio > maxUpsampling) throw std::length_error("the rates are too far apart to convert");
    auto const outFrames = std::uint64_t(std::max(0.0, outLength));
    std::uint64_t const frames = block.frameCount;
    std::uint64_t const channels = block.channelCount;

    Kernel kernel;
    kernel.window = kaiserTable();
    double const f = 0.5 * std::min(ratio, 1.0);
    kernel.cutoff = f * 1.9 * 0.5;
    std::uint64_t const t = detail::resampleHalfLength(fromRate, toRate);
    kernel.halfLength = double(t);
    std::uint64_t const taps = 2 * t;

    AudioBuffer out(channels, outFrames);
    std::vector<float const*> in(channels);
    for (std::uint64_t c = 0; c < channels; ++c) in[c] = block.channel(c);

    // Whole rates with a short period take their weights from a table of phases. The
    // table is skipped (direct evaluation gives the same result) when it would outgrow
    // any table a common pair of rates needs: a file claiming a rate of some MHz would
    // otherwise make a few bytes ask for hundreds of megabytes.
    constexpr std::uint64_t tableLimit = std::uint64_t(1) << 22;  // doubles
    std::uint64_t phases = 0, step = 0;
    std::vector<double> table;
    if (fromRate < 1e7 && toRate < 1e7 && fromRate == std::floor(fromRate) && toRate == std::floor(toRate)) {
        auto const from = std::uint64_t(fromRate), to = std::uint64_t(toRate);
        std::uint64_t const g = std::gcd(from, to);
        if (to / g <= 2048 && taps <= tableLimit / (to / g)) {
            phases = to / g;
            step = from / g;
            table.resize(phases * taps);
            for (std::uint64_t q = 0; q < phases; ++q) {
                double const phase = double((step * q) % phases) / double(phases);
                for (std::uint64_t m = 0; m < taps; ++m)
                    table[q * taps + m] = kernel.at(phase + double(t) - 1.0 - double(m));
            }
        }
    }

    double const rotation = 2.0 * std::numbers::pi * kernel.cutoff;
    double const rotateCos = std::cos(rotation), rotateSin = std::sin(rotation);

    // Output frames [begin, end), each on its own: `row` is the caller's scratch for the
    // weights of a frame evaluated directly (a frame never weighs more inputs than the
    // block holds).
    auto const render = [&](std::uint64_t begin, std::uint64_t end, std::vector<double>& row) noexcept {
        for (std::uint64_t j = begin; j < end; ++j) {
            if (phases > 0) {
                std::uint64_t const index = j * step / phases;
                if (index + 1 >= t && index + t <= frames - 1) {
                    double const* weights = table.data() + (j % phases) * taps;
                    std::uint64_t const first = index + 1 - t;
                    for (std::uint64_t c = 0; c < channels; ++c)
                        out.channel(c)[j] = float(weightedSum(in[c] + first, weights, taps));
                    continue;
                }
            }
            // Direct evaluation: near the ends, and for rates without a phase table.
            double const p = double(j) * fromRate / toRate;
            auto const whole = std::int64_t(std::floor(p));
            std::int64_t const first = std::max<std::int64_t>(0, whole - std::int64_t(t) + 1);
            std::int64_t const last = std::min<std::int64_t>(std::int64_t(frames) - 1, whole + std::int64_t(t));
            if (first > last) continue;
            std::size_t const count = std::size_t(last - first + 1);
            double const distance0 = p - double(first);
            double sine = std::sin(rotation * distance0), cosine = std::cos(rotation * distance0);
            for (std::size_t k = 0; k < count; ++k) {
                row[k] = kernel.at(distance0 - double(k), sine);
                // The distance falls by one per tap: rotate the angle back by one step.
                double const nextSine = sine * rotateCos - cosine * rotateSin;
                cosine = cosine * rotateCos + sine * rotateSin;
                sine = nextSine;
            }
            for (std::uint64_t c = 0; c < channels; ++c)
                out.channel(c)[j] = float(weightedSum(in[c] + first, row.data(), count));
        }
    };

    // A long conversion (an instrument's minute of samples taken to 192 kHz is billions
    // of products) is shared among the processors: every frame is computed alone, so the
    // result is the same however it is cut.
    constexpr std::uint64_t workPerThread = std::uint64_t(1) << 24;  // products
    std::uint64_t const work = outFrames * taps * std::max<std::uint64_t>(channels, 1);
    std::uint64_t const parts =
        std::clamp<std::uint64_t>(std::min<std::uint64_t>(work / workPerThread, std::thread::hardware_concurrency()), 1,
                                  maxThreads);
    std::vector<std::vector<double>> rows(parts, std::vector<double>(std::min(taps, frames)));
    std::uint64_t const share = (outFrames + parts - 1) / parts;
    std::vector<std::thread> helpers;
    helpers.reserve(parts);
    for (std::uint64_t part = 1; part < parts; ++part) {
        std::uint64_t const begin = std::min(outFrames, part * share), end = std::min(outFrames, begin + share);
        try {
            helpers.emplace_back([&render, &rows, begin, end, part] { render(begin, end, rows[part]); });
        } catch (std::system_error const&) {
            render(begin, end, rows[part]);  // no thread to be had: this one does the part
        }
    }
    render(0, std::min(outFrames, share), rows[0]);
    for (std::thread& helper : helpers) helper.join();
    return out;
}

}  // namespace kv
