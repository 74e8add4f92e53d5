#include "History.h"

#include <algorithm>
#include <cstring>

namespace kv::nam::detail {

void History::allocate(int rows_, int lookback_, int maxBlockFrames) {
    rows = rows_;
    lookback = lookback_;
    // A window of at least four blocks and at least the lookback keeps the copying below
    // one frame per frame processed, and rare.
    std::ptrdiff_t const window = std::max<std::ptrdiff_t>({4 * static_cast<std::ptrdiff_t>(maxBlockFrames), lookback, 256});
    capacity = lookback + window;
    data.assign(static_cast<std::size_t>(capacity * rows), 0.0f);
    position = lookback;
}

void History::clear() noexcept {
    std::fill(data.begin(), data.end(), 0.0f);
    position = lookback;
}

float* History::begin(int frames) noexcept {
    if (position + frames > capacity) {
        if (lookback > 0)
            std::memmove(data.data(), data.data() + (position - lookback) * rows,
                         static_cast<std::size_t>(lookback * rows) * sizeof(float));
        position = lookback;
    }
    return current();
}

}  // namespace kv::nam::detail
