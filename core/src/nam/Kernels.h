#pragma once

// The dense maths of the networks: column-major blocks of signals (one column of
// `rows` values per frame) multiplied by small weight matrices, the LSTM's frame step and
// the fast tanh over runs of values. Everything here runs on the audio thread: no
// allocation, no locks.
//
// Two sets of kernels exist: one for the x86-64 baseline (SSE2) and one for processors
// with AVX2 and FMA. A model picks its set when it is built and keeps it. Both round every
// product before adding it and add in the same order, so they give the same bits; the
// wide set is faster only by its width. (Fusing would save instructions, but its
// rounding would move an LSTM off the bits of the captures' reference outputs.)
//
// Order of summation: every affine step sums its products first, starting from zero, in
// column order, and adds the bias after them (and anything added on top, such as a
// residual, last). That is the order the captures' reference outputs were computed in. A
// bias that is large against the products loses their low bits when it comes first; in
// a recurrent network those losses feed back and, with the fast tanh, reach 1e-5 of full
// scale on real captures.

#include <cstddef>

#include "kv/nam/Builder.h"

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

/// One frame of one LSTM layer.
struct LstmStep {
    float const* weights = nullptr;  ///< 4H x cols gate matrix, column-major; rows i, f, g, o
    float const* bias = nullptr;     ///< 4H
    float const* input = nullptr;    ///< cols values: the layer's input, then the hidden state
    int cols = 0;
    int hidden = 0;
    bool fast = false;            ///< fast sigmoid and tanh in the gates
    float* cell = nullptr;        ///< H, updated in place
    float* hiddenOut = nullptr;   ///< H, the new hidden state; must not overlap `input`
    float* hiddenCopy = nullptr;  ///< H, a second place for it (may be null); same rule
    float* z = nullptr;           ///< 4H of scratch
};

/// One LSTM layer's weights and state, as the frame loop sees them.
struct LstmLayerState {
    float const* weights = nullptr;  ///< as LstmStep
    float const* bias = nullptr;
    int inputs = 0;
    /// The gates' input column, [input; hidden], twice: each frame reads one and writes
    /// its new hidden state into the other's tail, as every gate needs the old one.
    float* columns[2] = {nullptr, nullptr};
    float* cell = nullptr;
    float* z = nullptr;
};

/// A block of frames through a stack of LSTM layers.
struct LstmFrames {
    LstmLayerState const* layers = nullptr;
    int layerCount = 0;
    int hidden = 0;
    bool fast = false;
    float const* const* input = nullptr;  ///< per input channel (the first layer's inputs)
    int frames = 0;
    int current = 0;              ///< which column the first frame reads
    float* lastHidden = nullptr;  ///< hidden x frames: the last layer's new state per frame
};

/// One set of kernels, all for the same instructions.
struct Kernels {
    /// y(:, t) = addend(:, t) + (products of terms[0] + bias + products of the other
    /// terms), for t in [0, frames). `bias` and `addend` may be null (then zero). `addend`
    /// may be `y` itself (same leading dimension); no term may read `y`.
    void (*affine)(int rows, float* y, std::ptrdiff_t ldy, float const* bias, float const* addend,
                   std::ptrdiff_t ldAdd, Term const* terms, int termCount, int frames) noexcept;
    /// For every frame and layer: z = W [x; h] + b, then c <- S(z_f) c + S(z_i) T(z_g)
    /// and h <- S(z_o) T(c). Returns which column the next block's first frame reads.
    int (*lstmFrames)(LstmFrames const& block) noexcept;
    /// data[i] = fastTanh(data[i]), bit for bit as the scalar formula.
    void (*fastTanh)(float* data, std::ptrdiff_t count) noexcept;
    /// data[i] = fastTanh(data[i]); sum[i] += data[i]. The two runs must not overlap.
    void (*fastTanhAndAdd)(float* data, float* sum, std::ptrdiff_t count) noexcept;
    /// y[t] += sum over m of w[m] x[t + m], for t in [0, frames), m in [0, taps), in
    /// that order of m.
    void (*fir)(float* y, float const* x, float const* w, int taps, int frames) noexcept;
};

/// The kernels `instructions` asks for on this processor.
Kernels const& kernelsFor(Instructions instructions) noexcept;

/// What a network's builder hands down to every network it builds, nested ones included.
struct BuildChoices {
    bool fastTanh = false;
    Kernels const* kernels = nullptr;
};

}  // namespace kv::nam::detail
