#pragma once

#include "Fields.h"

#include <cstddef>
#include <span>
#include <vector>

namespace kv::nam::detail {

/// Hands out a network's flat weight list part by part, in file order.
class WeightCursor {
public:
    explicit WeightCursor(std::span<float const> weights) : weights(weights) {}
    /// The next `count` weights; ModelError when the list ends first.
    std::span<float const> take(std::int64_t count) {
        if (count < 0 || static_cast<std::uint64_t>(count) > weights.size() - position)
            fail("the capture holds fewer weights than its network needs");
        auto const part = weights.subspan(position, static_cast<std::size_t>(count));
        position += static_cast<std::size_t>(count);
        return part;
    }
    float next() { return take(1)[0]; }
    /// ModelError unless every weight was taken.
    void finish() const {
        if (position != weights.size()) fail("the capture holds more weights than its network needs");
    }

private:
    std::span<float const> weights;
    std::size_t position = 0;
};

}  // namespace kv::nam::detail
