#pragma once

#include <cmath>
#include <cstddef>

#include "Kernels.h"
#include "kv/nam/Activation.h"

namespace kv::nam::detail {

/// The exact logistic function, 1 / (1 + e^-x).
inline float sigmoid(float x) noexcept { return 1.0f / (1.0f + std::exp(-x)); }

/// The activation as a model plays it: "Tanh" already resolved to the fast formula when
/// the model was built with fast tanh.
ActivationSpec resolve(ActivationSpec spec, bool fastTanh);

/// Applies `spec` in place to a block of `rows` values by `frames` frames, column-major
/// with `ld` floats from frame to frame. A PReLU slope list is used by position: value r
/// of frame f takes slope (f * rows + r) mod the list's length. The fast tanh runs on
/// `kernels`. Audio thread.
void activate(Kernels const& kernels, ActivationSpec const& spec, float* data, int rows, int frames,
              std::ptrdiff_t ld) noexcept;

/// Applies `spec` in place to `count` contiguous values and adds the results to `sum`:
/// the usual layer step of a WaveNet without gating, in one pass where the activation
/// allows it. Audio thread.
void activateAndAdd(Kernels const& kernels, ActivationSpec const& spec, float* data, float* sum,
                    std::ptrdiff_t count) noexcept;

}  // namespace kv::nam::detail
