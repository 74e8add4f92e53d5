#pragma once

// The dense maths of the networks: column-major blocks of signals (one column of
// `rows` values per frame) multiplied by small weight matrices. Everything here runs on
// the audio thread: no allocation, no locks. The implementation uses only fixed-size
// Eigen values and maps over the caller's storage, so Eigen never allocates either.

#include <cstddef>

namespace kv::nam::detail {

/// One sum of products feeding an affine step: sum over taps k of W_k * x(t - (taps-1-k) * dilation).
/// A dense map is the case taps = 1.
struct Term {
    /// taps blocks, each `cols` columns of the step's `rows` values (column-major).
    float const* weights = nullptr;
    /// The block's first frame as the newest tap sees it; tap k reads
    /// x - (taps - 1 - k) * tapStride + t * ldx.
    float const* x = nullptr;
    std::ptrdiff_t ldx = 0;        ///< floats from one frame to the next
    std::ptrdiff_t tapStride = 0;  ///< floats from one tap to the next older one
    int cols = 0;
    int taps = 1;
};

/// y(:, t) = addend(:, t) + bias + sum of the terms, for t in [0, frames). `bias` and
/// `addend` may be null (then zero). `addend` may be `y` itself (same leading dimension);
/// no term may read `y`.
void affine(int rows, float* y, std::ptrdiff_t ldy, float const* bias, float const* addend, std::ptrdiff_t ldAdd,
            Term const* terms, int termCount, int frames) noexcept;

}  // namespace kv::nam::detail
