#include "kv/dsp/DelayLine.h"

#include <algorithm>
#include <bit>

namespace kv::dsp {

void DelayLine::prepare(std::uint64_t longestDelay) {
    std::uint64_t const size = std::bit_ceil(longestDelay + 3);
    ring.assign(size, 0.0f);
    mask = size - 1;
    position = 0;
    longest = longestDelay;
}

void DelayLine::clear() noexcept {
    std::fill(ring.begin(), ring.end(), 0.0f);
    position = 0;
}

}  // namespace kv::dsp
