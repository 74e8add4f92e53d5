#pragma once

#include "Kernels.h"
#include "WeightCursor.h"

#include <cstddef>
#include <vector>

namespace kv::nam::detail {

/// A grouped causal convolution from `cols` to `rows` channels (a dense map when it has
/// one tap), with an optional bias. Weights are kept per group, per tap, column-major, so
/// that the kernels read each weight column contiguously.
class Conv {
public:
    /// Reads the weights in file order: per group, per output, per input, per tap; then
    /// the bias. Throws ModelError when the groups do not divide both widths.
    void load(WeightCursor& cursor, int rows, int cols, int taps, int dilation, int groups, bool bias);

    int rowCount() const noexcept { return rows; }
    int colCount() const noexcept { return cols; }
    int lookback() const noexcept { return (taps - 1) * dilation; }
    bool isUngrouped() const noexcept { return groups == 1; }
    /// An ungrouped one-tap map's rows x cols matrix, column-major, and its bias (null
    /// without one).
    float const* weightData() const noexcept { return weights.data(); }
    float const* biasData() const noexcept { return bias.empty() ? nullptr : bias.data(); }

    /// The term of an ungrouped conv reading `x` (its block's first frame, `ldx` floats
    /// per frame), for fusing with another into one affine step.
    Term term(float const* x, std::ptrdiff_t ldx) const noexcept;

    /// y = addend + (conv(x) + bias (+ the extra term, which only an ungrouped conv may
    /// take)), on `kernels`. Audio thread.
    void apply(Kernels const& kernels, float* y, std::ptrdiff_t ldy, float const* addend,
               std::ptrdiff_t ldAdd, float const* x, std::ptrdiff_t ldx, int frames,
               Term const* extra = nullptr) const noexcept;

private:
    int rows = 0, cols = 0, taps = 1, dilation = 1, groups = 1;
    std::vector<float> weights;
    std::vector<float> bias;
};

}  // namespace kv::nam::detail
