#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv {

/// The backing player's grain search: where, within ±S frames of its nominal start, the
/// next grain best continues the last one. A probe of one hop of the last grain's
/// continuation, one point every 4 output samples, is compared by normalised
/// correlation with the same points of each candidate start, on the clip's mono
/// mix-down read by linear interpolation: first every third offset from −S, then ±1 and
/// ±2 around the winner. Offset 0 wins ties, then the lower offset.
///
/// Every probe point's interpolation weight is the same for all integer offsets, so the
/// coarse offsets are scored side by side: the mix-down around the search is copied,
/// split by index modulo 3, so that consecutive coarse offsets read consecutive floats,
/// and 4 (SSE2) or 8 (AVX2, chosen at run time) offsets are summed at once, each sum in
/// the same order as the one-offset-at-a-time reading, so every path picks the same
/// start. Searches that would read outside the clip score one offset at a time.
///
/// Belongs to one player; `prepare` on the control thread (allocates), `find` on the
/// audio thread (allocates nothing).
class GrainSearch {
public:
    /// `automatic` takes AVX2 where the processor has it, else SSE2; `sse2` pins the
    /// baseline; `literal` scores one offset at a time (the reference the tests and the
    /// benchmark compare with).
    enum class Instructions { automatic, sse2, literal };

    /// grainFrames G (at least 16), radiusFrames S (at least 4).
    void prepare(std::uint64_t grainFrames, std::uint64_t radiusFrames,
                 Instructions instructions = Instructions::automatic);

    /// The start of the next grain: nextStart plus the best offset, or nextStart itself
    /// when the probe is silent (energy below 1e-12). `lastStart` and `lastRatio` are the
    /// last grain's start and pitch ratio, `ratio` the next grain's.
    double find(std::span<float const> mono, double lastStart, double lastRatio, double nextStart,
                double ratio) noexcept;

    bool usesAvx2() const noexcept { return avx2; }
    std::uint64_t probePoints() const noexcept { return probe.size(); }

private:
    float scoreAt(std::int64_t offset) const noexcept;
    bool scoreCoarseSideBySide(std::int64_t& bestOffset, float& bestScore) noexcept;

    std::uint64_t grain = 1200;
    std::int64_t radius = 576;
    bool avx2 = false;
    bool literal = false;
    std::span<float const> clip;
    std::vector<float> probe;
    std::vector<std::int64_t> whole;  ///< per probe point: the whole part of its candidate read at offset 0
    std::vector<float> weight;        ///< its fractional part: the same at every offset
    // The side-by-side scoring's scratch.
    std::vector<float> phaseData;  ///< three phases of the mix-down, entry j of phase m at m·perPhase + j
    std::vector<std::uint32_t> lowerAt, upperAt;  ///< per probe point: where lane 0 reads its two neighbours
    std::vector<float> scores;
};

}  // namespace kv
