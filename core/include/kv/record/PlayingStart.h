#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace kv::record {

/// Where playing starts in an envelope (one RMS value per 10 ms window of a riff): 0
/// when even the quietest twentieth of the windows is at 0.01 or more (loud
/// throughout); otherwise the first window above the larger of four times that quiet
/// level and 0.00316 (about -50 dBFS); nothing when no window rises above it or there
/// are no values. A NaN counts as loud. The quiet level is found by a linear selection, not a sort, and the
/// values are not changed. Any thread; allocates a copy of the values.
std::optional<std::size_t> playingStart(std::span<float const> values);

}  // namespace kv::record
