#include "TapCopy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kv::record::detail {
namespace {

std::uint64_t less(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : 0;
}

}  // namespace

std::uint64_t marginFrames(RecordTap::Reading const& tap) noexcept {
    double const tenth = std::ceil(std::max(0.0, tap.sampleRate()) * 0.1);
    return tap.largestPiece() + (tenth < 1e15 ? static_cast<std::uint64_t>(tenth) : 0);
}

TapCopy readPair(RecordTap::Reading const& tap, std::uint64_t generation, RecordTap::Channel lane,
                 std::uint64_t first, std::uint64_t frames, LanePair& pair, std::function<void()> const& copied) {
    for (std::vector<float>& samples : pair) samples.assign(frames, 0.0f);
    RecordTap::View const view = tap.view();
    if (view.generation != generation) return {0, true};
    if (view.ring == nullptr || view.ring->capacity == 0) return {frames, false};
    std::uint64_t const capacity = view.ring->capacity;
    std::uint64_t const margin = marginFrames(tap);

    // Frames older than this are too near the writing end to start a copy at.
    std::uint64_t const oldest = less(view.position + margin, capacity);
    std::uint64_t const skipped = std::min(frames, less(oldest, first));
    std::uint64_t const end = std::clamp(view.position, first, first + frames);
    for (std::uint64_t side = 0; side < 2; ++side) {
        float const* from = view.ring->channels.channel(lane + side);
        float* to = pair[side].data();
        // At most two straight runs: up to the ring's end, then from its start.
        for (std::uint64_t f = first + skipped; f < end;) {
            std::uint64_t const at = f % capacity;
            std::uint64_t const run = std::min(end - f, capacity - at);
            std::memcpy(to + (f - first), from + at, run * sizeof(float));
            f += run;
        }
    }
    if (copied) copied();

    // The audio thread went on meanwhile: whatever it may have reached, the piece it is
    // writing now included, can't be trusted.
    RecordTap::View const again = tap.view();
    if (again.generation != generation) return {0, true};
    std::uint64_t const reached = less(again.position + tap.largestPiece(), capacity);
    std::uint64_t const lost = std::min(frames, less(reached, first));
    if (lost > skipped)
        for (std::vector<float>& samples : pair) std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(skipped), lost - skipped, 0.0f);
    return {std::max(skipped, lost), false};
}

}  // namespace kv::record::detail
