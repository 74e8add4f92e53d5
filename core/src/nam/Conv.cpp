/*
 * Loads a grouped, dilated convolution and runs it on the kernels. load checks the sizes, then
 * reorders the weights from file order into the layout that term and apply hand to the kernels, so
 * the three have to agree on that layout. An ungrouped convolution becomes one affine call, into
 * which a second term can be fused; a grouped one becomes a call per group on its own slice of
 * channels.
 */
#include "Conv.h"

#include <climits>
#include <cstdint>

namespace kv::nam::detail {

void Conv::load(WeightCursor& cursor, int rows_, int cols_, int taps_, int dilation_, int groups_, bool withBias) {
    if (rows_ < 1 || cols_ < 1 || taps_ < 1 || dilation_ < 1 || groups_ < 1)
        fail("a convolution has a size below 1");
    if (rows_ % groups_ != 0 || cols_ % groups_ != 0) fail("a grouping does not divide the widths it joins");
    // Checked here so that no size a file can give overflows the arithmetic below or the
    // history's frame count.
    if (static_cast<std::int64_t>(taps_ - 1) * dilation_ > INT_MAX) fail("a convolution looks back too far");
    std::int64_t count = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(rows_), static_cast<std::int64_t>(cols_ / groups_), &count) ||
        __builtin_mul_overflow(count, static_cast<std::int64_t>(taps_), &count))
        fail("a convolution needs more weights than any capture holds");
    rows = rows_;
    cols = cols_;
    taps = taps_;
    dilation = dilation_;
    groups = groups_;
    std::int64_t const rowsPerGroup = rows / groups, colsPerGroup = cols / groups;
    auto const source = cursor.take(count);
    weights.assign(static_cast<std::size_t>(count), 0.0f);
    // File order: group, output i, input j, tap k (fastest). Ours: group, tap, input, output.
    std::size_t index = 0;
    for (std::int64_t g = 0; g < groups; ++g) {
        float* group = weights.data() + g * taps * colsPerGroup * rowsPerGroup;
        for (std::int64_t i = 0; i < rowsPerGroup; ++i)
            for (std::int64_t j = 0; j < colsPerGroup; ++j)
                for (std::int64_t k = 0; k < taps; ++k)
                    group[(k * colsPerGroup + j) * rowsPerGroup + i] = source[index++];
    }
    if (withBias) {
        auto const b = cursor.take(rows);
        bias.assign(b.begin(), b.end());
    } else {
        bias.clear();
    }
}

Term Conv::term(float const* x, std::ptrdiff_t ldx) const noexcept {
    // Passes the full column count, which fits the weight layout only when there is a single
    // group. Taps lie dilation frames apart: dilation 4 with 8 floats per frame gives a stride of
    // 32.
    return Term{weights.data(), x, ldx, dilation * ldx, cols, taps};
}

void Conv::apply(Kernels const& kernels, float* y, std::ptrdiff_t ldy, float const* addend,
                 std::ptrdiff_t ldAdd, float const* x, std::ptrdiff_t ldx, int frames,
                 Term const* extra) const noexcept {
    float const* b = bias.empty() ? nullptr : bias.data();
    if (groups == 1) {
        Term terms[2] = {term(x, ldx), extra != nullptr ? *extra : Term{}};
        kernels.affine(rows, y, ldy, b, addend, ldAdd, terms, extra != nullptr ? 2 : 1, frames);
        return;
    }
    int const rowsPerGroup = rows / groups, colsPerGroup = cols / groups;
    std::ptrdiff_t const groupSize = static_cast<std::ptrdiff_t>(taps) * colsPerGroup * rowsPerGroup;
    for (int g = 0; g < groups; ++g) {
        // Weights, input, output, bias and addend all advance by group, while the frame strides
        // stay those of the full block. With 6 rows, 4 columns, 3 taps and 2 groups, group 1
        // starts at weight 18, input channel 2 and output channel 3.
        Term const part{weights.data() + g * groupSize, x + g * colsPerGroup, ldx, dilation * ldx, colsPerGroup, taps};
        kernels.affine(rowsPerGroup, y + g * rowsPerGroup, ldy, b != nullptr ? b + g * rowsPerGroup : nullptr,
                       addend != nullptr ? addend + g * rowsPerGroup : nullptr, ldAdd, &part, 1, frames);
    }
}

}  // namespace kv::nam::detail
