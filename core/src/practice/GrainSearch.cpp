#include "kv/practice/GrainSearch.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "kv/base/ProcessorFeatures.h"

namespace kv {

namespace {

constexpr float silentProbeEnergy = 1e-12f;
constexpr float scoreFloor = 1e-9f;
/// Offsets scored per pass of the kernels: two registers of 8 (AVX2) or of 4 (SSE2), so
/// that two independent sums hide the adder's latency.
constexpr std::uint64_t laneBlock = 16;
/// The pitch ratio the scratch is sized for (an octave up); a steeper one scores offset
/// by offset.
constexpr double steepestRatio = 2.0;

/// The mix-down between frames n and n + 1, at weight f toward n + 1; 0 before the clip,
/// the last frame itself at the last frame, 0 past it.
inline float mixAt(std::span<float const> mono, std::int64_t n, float f) noexcept {
    auto const length = static_cast<std::int64_t>(mono.size());
    if (n < 0) return 0.0f;
    if (n + 1 < length) {
        float const a = mono[static_cast<std::size_t>(n)];
        return a + (mono[static_cast<std::size_t>(n) + 1] - a) * f;
    }
    if (n < length) return mono[static_cast<std::size_t>(n)];
    return 0.0f;
}

inline float mixAt(std::span<float const> mono, double t) noexcept {
    if (!(t >= 0.0)) return 0.0f;
    double const whole = std::floor(t);
    if (whole >= static_cast<double>(mono.size())) return 0.0f;
    return mixAt(mono, static_cast<std::int64_t>(whole), static_cast<float>(t - whole));
}

/// What one kernel call scores: `offsets` coarse offsets (a multiple of laneBlock) over
/// `points` probe points. Point i of the lane for coarse offset k reads data[lower[i] + k]
/// and data[upper[i] + k].
struct CoarseJob {
    float const* data;
    std::uint32_t const* lower;
    std::uint32_t const* upper;
    float const* probe;
    float const* weight;
    std::uint64_t points;
    std::uint64_t offsets;
    float* scores;
};

// Both kernels keep the one-offset order of operations: c = a + (b − a)·w, then
// num += p·c and den += c·c point after point, and num / sqrt(den + 1e-9) at the end; no
// fused multiply-adds, so each lane rounds exactly as the scalar reading does.

void scoreCoarseSse2(CoarseJob const& job) noexcept {
    __m128 const floor = _mm_set1_ps(scoreFloor);
    for (std::uint64_t k = 0; k < job.offsets; k += 8) {
        __m128 num0 = _mm_setzero_ps(), den0 = _mm_setzero_ps();
        __m128 num1 = _mm_setzero_ps(), den1 = _mm_setzero_ps();
        for (std::uint64_t i = 0; i < job.points; ++i) {
            float const* a = job.data + job.lower[i] + k;
            float const* b = job.data + job.upper[i] + k;
            __m128 const w = _mm_set1_ps(job.weight[i]);
            __m128 const p = _mm_set1_ps(job.probe[i]);
            __m128 const a0 = _mm_loadu_ps(a), a1 = _mm_loadu_ps(a + 4);
            __m128 const c0 = _mm_add_ps(a0, _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(b), a0), w));
            __m128 const c1 = _mm_add_ps(a1, _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(b + 4), a1), w));
            num0 = _mm_add_ps(num0, _mm_mul_ps(p, c0));
            num1 = _mm_add_ps(num1, _mm_mul_ps(p, c1));
            den0 = _mm_add_ps(den0, _mm_mul_ps(c0, c0));
            den1 = _mm_add_ps(den1, _mm_mul_ps(c1, c1));
        }
        _mm_storeu_ps(job.scores + k, _mm_div_ps(num0, _mm_sqrt_ps(_mm_add_ps(den0, floor))));
        _mm_storeu_ps(job.scores + k + 4, _mm_div_ps(num1, _mm_sqrt_ps(_mm_add_ps(den1, floor))));
    }
}

__attribute__((target("avx2"))) void scoreCoarseAvx2(CoarseJob const& job) noexcept {
    __m256 const floor = _mm256_set1_ps(scoreFloor);
    for (std::uint64_t k = 0; k < job.offsets; k += 16) {
        __m256 num0 = _mm256_setzero_ps(), den0 = _mm256_setzero_ps();
        __m256 num1 = _mm256_setzero_ps(), den1 = _mm256_setzero_ps();
        for (std::uint64_t i = 0; i < job.points; ++i) {
            float const* a = job.data + job.lower[i] + k;
            float const* b = job.data + job.upper[i] + k;
            __m256 const w = _mm256_set1_ps(job.weight[i]);
            __m256 const p = _mm256_set1_ps(job.probe[i]);
            __m256 const a0 = _mm256_loadu_ps(a), a1 = _mm256_loadu_ps(a + 8);
            __m256 const c0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(b), a0), w));
            __m256 const c1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(b + 8), a1), w));
            num0 = _mm256_add_ps(num0, _mm256_mul_ps(p, c0));
            num1 = _mm256_add_ps(num1, _mm256_mul_ps(p, c1));
            den0 = _mm256_add_ps(den0, _mm256_mul_ps(c0, c0));
            den1 = _mm256_add_ps(den1, _mm256_mul_ps(c1, c1));
        }
        _mm256_storeu_ps(job.scores + k, _mm256_div_ps(num0, _mm256_sqrt_ps(_mm256_add_ps(den0, floor))));
        _mm256_storeu_ps(job.scores + k + 8, _mm256_div_ps(num1, _mm256_sqrt_ps(_mm256_add_ps(den1, floor))));
    }
}

}  // namespace

void GrainSearch::prepare(std::uint64_t grainFrames, std::uint64_t radiusFrames, Instructions instructions) {
    grain = std::max<std::uint64_t>(16, grainFrames);
    radius = static_cast<std::int64_t>(std::max<std::uint64_t>(4, radiusFrames));
    avx2 = instructions == Instructions::automatic && processorHasAvx2Fma();
    literal = instructions == Instructions::literal;
    std::uint64_t const points = grain / 4 + 1;
    probe.assign(points, 0.0f);
    whole.assign(points, 0);
    weight.assign(points, 0.0f);
    std::uint64_t const coarse = static_cast<std::uint64_t>(2 * radius / 3 + 1);
    std::uint64_t const lanes = (coarse + laneBlock - 1) / laneBlock * laneBlock;
    // The widest spread of reads over the probe points, plus one for the upper neighbour.
    auto const spread = static_cast<std::uint64_t>(std::ceil(4.0 * static_cast<double>(points - 1) * steepestRatio)) + 2;
    std::uint64_t const perPhase = spread / 3 + 1 + lanes;
    phaseData.assign(3 * perPhase, 0.0f);
    lowerAt.assign(points, 0);
    upperAt.assign(points, 0);
    scores.assign(lanes, 0.0f);
}

float GrainSearch::scoreAt(std::int64_t offset) const noexcept {
    float num = 0.0f;
    float den = 0.0f;
    for (std::size_t i = 0; i < probe.size(); ++i) {
        float const c = mixAt(clip, whole[i] + offset, weight[i]);
        num += probe[i] * c;
        den += c * c;
    }
    return num / std::sqrt(den + scoreFloor);
}

double GrainSearch::find(std::span<float const> mono, double lastStart, double lastRatio, double nextStart,
                         double ratio) noexcept {
    clip = mono;
    double const from = lastStart + static_cast<double>(grain) * lastRatio;
    float energy = 0.0f;
    for (std::size_t i = 0; i < probe.size(); ++i) {
        probe[i] = mixAt(mono, from + 4.0 * static_cast<double>(i) * lastRatio);
        energy += probe[i] * probe[i];
    }
    if (energy < silentProbeEnergy) return nextStart;
    // Candidate reads at offset o sit at whole[i] + o with the same weight for every o.
    for (std::size_t i = 0; i < probe.size(); ++i) {
        double const t = nextStart + 4.0 * static_cast<double>(i) * ratio;
        double const w = std::floor(t);
        whole[i] = static_cast<std::int64_t>(w);
        weight[i] = static_cast<float>(t - w);
    }

    std::int64_t bestOffset = 0;
    float best = scoreAt(0);
    if (literal || !(ratio > 0.0) || !scoreCoarseSideBySide(bestOffset, best)) {
        for (std::int64_t o = -radius; o <= radius; o += 3) {
            float const score = scoreAt(o);
            if (score > best) {
                best = score;
                bestOffset = o;
            }
        }
    }
    std::int64_t const centre = bestOffset;
    for (std::int64_t const step : {-2, -1, 1, 2}) {
        std::int64_t const o = centre + step;
        if (o < -radius || o > radius) continue;
        float const score = scoreAt(o);
        if (score > best) {
            best = score;
            bestOffset = o;
        }
    }
    return nextStart + static_cast<double>(bestOffset);
}

bool GrainSearch::scoreCoarseSideBySide(std::int64_t& bestOffset, float& bestScore) noexcept {
    auto const length = static_cast<std::int64_t>(clip.size());
    std::uint64_t const points = probe.size();
    auto const coarse = static_cast<std::uint64_t>(2 * radius / 3 + 1);
    std::int64_t const base = whole[0] - radius;
    std::int64_t const lastCoarse = -radius + 3 * static_cast<std::int64_t>(coarse - 1);
    // Every real lane must interpolate inside the clip: the edges read differently.
    if (base < 0 || whole[points - 1] + lastCoarse + 1 >= length) return false;
    std::uint64_t const perPhase = phaseData.size() / 3;
    std::uint64_t const lanes = scores.size();
    auto const spread = static_cast<std::uint64_t>(whole[points - 1] - whole[0]) + 1;
    if (spread / 3 + 1 + lanes > perPhase) return false;

    // phase m, entry j = mono[base + 3j + m]; the padding lanes read zeros past the clip.
    for (std::uint64_t m = 0; m < 3; ++m) {
        float* phase = phaseData.data() + m * perPhase;
        for (std::uint64_t j = 0; j < perPhase; ++j) {
            auto const n = static_cast<std::uint64_t>(base) + 3 * j + m;
            phase[j] = n < static_cast<std::uint64_t>(length) ? clip[n] : 0.0f;
        }
    }
    for (std::uint64_t i = 0; i < points; ++i) {
        auto const d = static_cast<std::uint64_t>(whole[i] - whole[0]);
        lowerAt[i] = static_cast<std::uint32_t>(d % 3 * perPhase + d / 3);
        upperAt[i] = static_cast<std::uint32_t>((d + 1) % 3 * perPhase + (d + 1) / 3);
    }
    CoarseJob const job{phaseData.data(), lowerAt.data(), upperAt.data(), probe.data(), weight.data(),
                        points,           lanes,          scores.data()};
    if (avx2)
        scoreCoarseAvx2(job);
    else
        scoreCoarseSse2(job);
    for (std::uint64_t k = 0; k < coarse; ++k) {
        if (scores[k] > bestScore) {
            bestScore = scores[k];
            bestOffset = -radius + 3 * static_cast<std::int64_t>(k);
        }
    }
    return true;
}

}  // namespace kv
