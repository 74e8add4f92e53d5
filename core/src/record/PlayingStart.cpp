#include "kv/record/PlayingStart.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kv::record {

std::optional<std::size_t> playingStart(std::span<float const> values) {
    if (values.empty()) return std::nullopt;
    // The 5th percentile: the value at index count / 20 in ascending order.
    // A NaN (from a broken input) counts as loud, and keeps the order the selection
    // relies on total.
    auto const loudNaN = [](float v) { return std::isnan(v) ? std::numeric_limits<float>::infinity() : v; };
    std::vector<float> sorted(values.size());
    std::transform(values.begin(), values.end(), sorted.begin(), loudNaN);
    auto const at = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 20);
    std::nth_element(sorted.begin(), at, sorted.end());
    // In float, as the values are: a window at 0.01f is loud.
    float const quiet = *at;
    if (quiet >= 0.01f) return 0;
    float const threshold = std::max(4.0f * quiet, 0.00316f);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (loudNaN(values[i]) > threshold) return i;
    return std::nullopt;
}

}  // namespace kv::record
