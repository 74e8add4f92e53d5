/*
 * Applies a layer's activation function in place to a column-major block, and holds the
 * process-wide switch that picks the fast tanh by default. The switch is only a default for
 * building: resolve turns it, or a caller's own choice, into a concrete kind, and activate then
 * dispatches on that kind without looking at the switch. Fast tanh goes to the kernels, while the
 * other kinds run as scalar loops here. activateAndAdd builds on activate by treating its run as a
 * single column.
 */
#include "Activate.h"

#include <algorithm>
#include <atomic>

namespace kv::nam {

namespace {
std::atomic<bool> fastTanhSwitch{false};
}

void enableFastTanh() noexcept { fastTanhSwitch.store(true, std::memory_order_release); }

bool fastTanhEnabled() noexcept { return fastTanhSwitch.load(std::memory_order_acquire); }

namespace detail {

// Works on its own copy of the spec and swaps only the plain tanh kind; a spec that already asks
// for another function keeps it whatever the flag says.
ActivationSpec resolve(ActivationSpec spec, bool fastTanh) {
    if (fastTanh && spec.kind == ActivationKind::tanh) spec.kind = ActivationKind::fastTanh;
    return spec;
}

namespace {

// The element-wise function of a contiguous run; each a plain loop the compiler can
// vectorise where the function allows it.
template <class Function>
void each(float* __restrict p, std::ptrdiff_t count, Function function) noexcept {
    for (std::ptrdiff_t i = 0; i < count; ++i) p[i] = function(p[i]);
}

template <class Function>
void eachInBlock(float* data, int rows, int frames, std::ptrdiff_t ld, Function function) noexcept {
    // Without padding between frames the block is one run, so a single loop covers it. Otherwise
    // each frame is handled alone and the floats between rows and ld stay untouched. The cast
    // comes before the multiplication so that the product is not formed in int.
    if (ld == rows) {
        each(data, static_cast<std::ptrdiff_t>(rows) * frames, function);
        return;
    }
    for (int f = 0; f < frames; ++f) each(data + f * ld, rows, function);
}

}  // namespace

void activate(Kernels const& kernels, ActivationSpec const& spec, float* data, int rows, int frames,
              std::ptrdiff_t ld) noexcept {
    switch (spec.kind) {
        case ActivationKind::tanh:
            eachInBlock(data, rows, frames, ld, [](float x) { return std::tanh(x); });
            break;
        case ActivationKind::fastTanh:
            if (ld == rows) {
                kernels.fastTanh(data, static_cast<std::ptrdiff_t>(rows) * frames);
            } else {
                for (int f = 0; f < frames; ++f) kernels.fastTanh(data + f * ld, rows);
            }
            break;
        case ActivationKind::hardTanh:
            // The argument order matters for NaN: std::max(-1.0f, x) returns its first argument
            // when the comparison is false, so NaN becomes -1.
            eachInBlock(data, rows, frames, ld, [](float x) { return std::min(1.0f, std::max(-1.0f, x)); });
            break;
        case ActivationKind::relu:
            eachInBlock(data, rows, frames, ld, [](float x) { return x > 0.0f ? x : 0.0f; });
            break;
        case ActivationKind::leakyRelu: {
            float const slope = spec.negativeSlope;
            eachInBlock(data, rows, frames, ld, [slope](float x) { return x > 0.0f ? x : slope * x; });
            break;
        }
        case ActivationKind::prelu: {
            // Without a usable list the single slope serves every value, which also keeps the
            // modulo below from dividing by zero.
            if (!spec.hasSlopeList || spec.slopes.empty()) {
                float const slope = spec.negativeSlope;
                eachInBlock(data, rows, frames, ld, [slope](float x) { return x > 0.0f ? x : slope * x; });
                break;
            }
            std::size_t const count = spec.slopes.size();
            for (int f = 0; f < frames; ++f) {
                float* column = data + f * ld;
                // Each frame's start is computed afresh, then the index wraps by comparison
                // instead of a division per value. With 3 rows and 2 slopes, frame 0 uses slopes
                // 0, 1, 0 and frame 1 starts at 3 mod 2 = 1.
                std::size_t index = (static_cast<std::size_t>(f) * static_cast<std::size_t>(rows)) % count;
                for (int r = 0; r < rows; ++r) {
                    float const x = column[r];
                    column[r] = x > 0.0f ? x : spec.slopes[index] * x;
                    if (++index == count) index = 0;
                }
            }
            break;
        }
        case ActivationKind::sigmoid:
            eachInBlock(data, rows, frames, ld, [](float x) { return sigmoid(x); });
            break;
        case ActivationKind::silu:
            eachInBlock(data, rows, frames, ld, [](float x) { return x * sigmoid(x); });
            break;
        case ActivationKind::hardSwish:
            eachInBlock(data, rows, frames, ld, [](float x) {
                return (x * std::min(6.0f, std::max(0.0f, x + 3.0f))) * (1.0f / 6.0f);
            });
            break;
        case ActivationKind::softSign:
            eachInBlock(data, rows, frames, ld, [](float x) { return x / (1.0f + std::fabs(x)); });
            break;
        case ActivationKind::leakyHardTanh: {
            float const lo = spec.minValue, hi = spec.maxValue, slo = spec.minSlope, shi = spec.maxSlope;
            eachInBlock(data, rows, frames, ld, [=](float x) {
                // Beyond each limit the line continues from the limit itself, so there is no jump:
                // with lo = -1 and slo = 0.01, x = -3 gives -2 * 0.01 - 1 = -1.02.
                return x < lo ? (x - lo) * slo + lo : x > hi ? (x - hi) * shi + hi : x;
            });
            break;
        }
    }
}

void activateAndAdd(Kernels const& kernels, ActivationSpec const& spec, float* __restrict data,
                    float* __restrict sum, std::ptrdiff_t count) noexcept {
    // Only this kind has a kernel that activates and adds in one pass; the others take two passes,
    // leaving the activated values in data. The two arrays must not overlap, and count must fit an
    // int for the call below.
    if (spec.kind == ActivationKind::fastTanh) {
        kernels.fastTanhAndAdd(data, sum, count);
        return;
    }
    // As one column: value r of frame f sits at index f rows + r, its PReLU position.
    activate(kernels, spec, data, static_cast<int>(count), 1, count);
    for (std::ptrdiff_t i = 0; i < count; ++i) sum[i] += data[i];
}

}  // namespace detail

}  // namespace kv::nam
