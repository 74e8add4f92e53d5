#pragma once

#include <cmath>
#include <vector>

namespace kv::nam {

/// The element-wise functions a capture file may name. The file's "Tanh" becomes
/// `fastTanh` when a model is built while fast tanh is on.
enum class ActivationKind {
    tanh,
    fastTanh,
    hardTanh,
    relu,
    leakyRelu,
    prelu,
    sigmoid,
    silu,
    hardSwish,
    softSign,
    leakyHardTanh,
};

/// One activation as a file gives it, with its parameters. Plain data; the readers fill it.
struct ActivationSpec {
    ActivationKind kind = ActivationKind::tanh;
    /// LeakyReLU's slope, and PReLU's one slope when the file gives no list.
    float negativeSlope = 0.01f;
    /// PReLU given "negative_slopes": the slope of each position (may be empty, which
    /// the checks refuse).
    bool hasSlopeList = false;
    std::vector<float> slopes;
    /// LeakyHardtanh: the knees and the slopes beyond them.
    float minValue = -1.0f;
    float maxValue = 1.0f;
    float minSlope = 0.01f;
    float maxSlope = 0.01f;
};

/// Turns fast tanh on for every model built from now on, in this whole process. Once on
/// it stays on. Safe to call from any thread, also while other threads build and run
/// models: a model reads the switch once, when it is built.
void enableFastTanh() noexcept;

/// Whether fast tanh is on. Any thread.
bool fastTanhEnabled() noexcept;

/// The fast rational tanh, in single precision with this exact order of operations (the
/// captures were trained and measured with it). Odd; within 4.4e-4 of tanh for |x| <= 5;
/// tends to +-1.00808 instead of saturating at 1.
inline float fastTanh(float x) noexcept {
    float const ax = std::fabs(x);
    float const x2 = x * x;
    float const numerator =
        x * (2.45550750702956f + 2.45550750702956f * ax + (0.893229853513558f + 0.821226666969744f * ax) * x2);
    float const denominator =
        2.44506634652299f + (2.44506634652299f + x2) * std::fabs(x + 0.814642734961073f * x * ax);
    return numerator / denominator;
}

/// The sigmoid built on the fast tanh: 0.5 * (fastTanh(0.5 x) + 1).
inline float fastSigmoid(float x) noexcept { return 0.5f * (fastTanh(0.5f * x) + 1.0f); }

}  // namespace kv::nam
