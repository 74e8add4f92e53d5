#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "kv/engine/RecordTap.h"

/// Copying out of the record tap's ring for the recorder's writer: the one place that
/// decides which frames of a ring can still be trusted.
namespace kv::record::detail {

/// Two lanes of samples, one vector each, reused from copy to copy.
using LanePair = std::array<std::vector<float>, 2>;

/// What one copy found.
struct TapCopy {
    /// Frames written as silence because the audio thread may have overwritten them
    /// (before or during the copy); a frame lost in both lanes counts once.
    std::uint64_t dropped = 0;
    /// The tap is no longer at `generation` (a restart or a new ring): nothing in the
    /// pair may be used.
    bool restarted = false;
};

/// How far behind the position a reader keeps out of the ring's oldest frames: the
/// largest piece the audio thread writes at once (it is written before the position
/// moves) and 100 ms, so that a copy that starts at the oldest frame it may read is done
/// before the audio thread gets there.
std::uint64_t marginFrames(RecordTap::Reading const& tap) noexcept;

/// Copies frames [first, first + frames) of lanes `lane` and `lane` + 1 into `pair`
/// (each resized to `frames`). Frames not yet written are 0 and not counted. Frames
/// older than position + margin - capacity are not read at all but written as silence
/// and counted; after the copy the position is read again and every frame the audio
/// thread may have reached meanwhile (the piece in flight included) is silenced and
/// counted too. Without a ring, or with capacity 0, every frame is a counted silence.
/// `copied`, when it holds a function, runs between the copy and the second look (tests
/// hold the reader there). The caller holds the tap's mutex through `tap`.
TapCopy readPair(RecordTap::Reading const& tap, std::uint64_t generation, RecordTap::Channel lane,
                 std::uint64_t first, std::uint64_t frames, LanePair& pair, std::function<void()> const& copied);

}  // namespace kv::record::detail
