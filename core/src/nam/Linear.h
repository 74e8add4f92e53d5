#pragma once

#include "History.h"
#include "Conv.h"
#include "kv/nam/Dsp.h"
#include "kv/nam/LinearConfig.h"

#include <span>
#include <vector>

namespace kv::nam::detail {

/// "Linear": a causal FIR filter, y(t) = b + sum_k w_k x(t - k), w_0 on the current frame.
/// With several channels: the same filter on every channel when inputs equal outputs;
/// one filter per output from a mono input; one filter per input summed into a mono output.
/// The bias is added after the products.
class Linear final : public Dsp {
public:
    Linear(LinearConfig const& config, WeightCursor& weights, Kernels const& kernels);

    std::int64_t prewarmSamples() const noexcept override { return 0; }
    std::optional<std::int64_t> receptiveField() const noexcept override { return taps; }

private:
    void allocate(int maxBlockFrames) override;
    void restart() noexcept override;
    void processBlock(float const* const* input, float* const* output, int frames) noexcept override;

    // One filter's contribution: filter `filter` applied to input channel `input`.
    struct Path {
        int filter;
        int input;
    };

    Kernels const* kernels;
    int taps;
    std::vector<float> reversed;  // per filter, oldest tap first, so each tap reads a run of frames
    std::vector<float> biases;    // per output
    std::vector<std::vector<Path>> paths;  // per output
    std::vector<History> histories;        // per input channel
};

}  // namespace kv::nam::detail
