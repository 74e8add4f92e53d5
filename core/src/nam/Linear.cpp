/*
 * Applies FIR filters to blocks of audio. The constructor takes the filter weights and then the
 * biases from the cursor, and lists for each output which filter reads which input channel.
 * processBlock first copies every input into its history, then sums the paths of each output, and
 * last advances the histories.
 */
#include "Linear.h"

#include <algorithm>

namespace kv::nam::detail {

Linear::Linear(LinearConfig const& config, WeightCursor& cursor, Kernels const& kernels_)
    : Dsp(config.inChannels, config.outChannels), kernels(&kernels_), taps(config.receptiveField) {
    int const in = config.inChannels, out = config.outChannels;
    if (taps < 1 || in < 1 || out < 1) fail("a Linear network has a size below 1");
    if (!(in == out || in == 1 || out == 1)) fail("a Linear network's channels do not fit together");
    // Equal channel counts share one filter; otherwise there is one per channel of the wider side,
    // so 1 input and 3 outputs take 3 filters.
    int const filters = in == out ? 1 : std::max(in, out);
    auto const w = cursor.take(static_cast<std::int64_t>(taps) * filters);
    reversed.resize(w.size());
    for (int f = 0; f < filters; ++f)
        for (int k = 0; k < taps; ++k)
            reversed[static_cast<std::size_t>(f * taps + (taps - 1 - k))] = w[static_cast<std::size_t>(f * taps + k)];
    biases.assign(static_cast<std::size_t>(out), 0.0f);
    if (config.bias) {
        if (in == out) {
            // A single bias is read and repeated for every output, matching the shared filter.
            biases.assign(static_cast<std::size_t>(out), cursor.next());
        } else {
            auto const b = cursor.take(out);
            biases.assign(b.begin(), b.end());
        }
    }
    paths.resize(static_cast<std::size_t>(out));
    for (int o = 0; o < out; ++o) {
        if (in == out) {
            paths[static_cast<std::size_t>(o)].push_back({0, o});
        } else if (in == 1) {
            paths[static_cast<std::size_t>(o)].push_back({o, 0});
        } else {
            for (int i = 0; i < in; ++i) paths[static_cast<std::size_t>(o)].push_back({i, i});
        }
    }
    histories.resize(static_cast<std::size_t>(in));
}

void Linear::allocate(int maxBlockFrames) {
    // The oldest tap reaches taps - 1 frames back; a one-tap filter needs no history.
    for (History& history : histories) history.allocate(1, taps - 1, maxBlockFrames);
}

void Linear::restart() noexcept {
    for (History& history : histories) history.clear();
}

void Linear::processBlock(float const* const* input, float* const* output, int frames) noexcept {
    for (std::size_t c = 0; c < histories.size(); ++c) {
        float* block = histories[c].begin(frames);
        std::copy(input[c], input[c] + frames, block);
    }
    for (std::size_t o = 0; o < paths.size(); ++o) {
        float* y = output[o];
        std::fill(y, y + frames, 0.0f);
        for (Path const& path : paths[o]) {
            // Starts at the oldest tap's frame: with 4 taps, x is 3 frames back, so x[t + 3] is
            // the current frame and meets w_0, stored last in the reversed filter.
            float const* x = histories[static_cast<std::size_t>(path.input)].current() - (taps - 1);
            kernels->fir(y, x, reversed.data() + static_cast<std::ptrdiff_t>(path.filter) * taps, taps,
                         frames);
        }
        float const bias = biases[o];
        for (int t = 0; t < frames; ++t) y[t] += bias;
    }
    // Only after all outputs are done, since advancing moves what current() returns and several
    // outputs may read the same history.
    for (History& history : histories) history.advance(frames);
}

}  // namespace kv::nam::detail
