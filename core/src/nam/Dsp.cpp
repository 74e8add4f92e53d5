/*
 * Splits work into blocks that a model's processBlock can take. reset sizes the buffers for the
 * largest block, process cuts longer runs into pieces of at most maxBlock frames, and prewarm
 * feeds silence through the same processBlock into scratch outputs. While maxBlock is 0 the model
 * counts as not ready: process writes silence and prewarm does nothing.
 */
#include "kv/nam/Dsp.h"

#include "BuildNetwork.h"

#include <algorithm>

namespace kv::nam {

namespace detail {
void setFacts(Dsp& model, ModelFacts const& facts) {
    model.expectedRate = facts.expectedSampleRate;
    model.loudnessDb = facts.loudness;
    model.inputLevel = facts.inputLevelDbu;
    model.outputLevel = facts.outputLevelDbu;
}
}  // namespace detail

Dsp::Dsp(int inputChannels, int outputChannels) : inputs(inputChannels), outputs(outputChannels) {}

Dsp::~Dsp() = default;

void Dsp::reset(double sampleRate, int maxBlockFrames) {
    rate = sampleRate;
    // At least 1, so a requested size can never equal the 0 that marks a model as not ready.
    int const frames = std::max(1, maxBlockFrames);
    if (frames != maxBlock) {
        maxBlock = 0;  // unusable until every buffer below exists
        zeros.assign(static_cast<std::size_t>(frames) * static_cast<std::size_t>(inputs), 0.0f);
        sink.assign(static_cast<std::size_t>(frames) * static_cast<std::size_t>(outputs), 0.0f);
        zeroInputs.assign(static_cast<std::size_t>(inputs), nullptr);
        sinkOutputs.assign(static_cast<std::size_t>(outputs), nullptr);
        auto const lane = static_cast<std::size_t>(frames);
        for (std::size_t c = 0; c < zeroInputs.size(); ++c) zeroInputs[c] = zeros.data() + c * lane;
        for (std::size_t c = 0; c < sinkOutputs.size(); ++c) sinkOutputs[c] = sink.data() + c * lane;
        allocate(frames);
        // Set last: if an allocation above throws, maxBlock stays 0, and the next reset rebuilds
        // everything even for the same size.
        maxBlock = frames;
    }
    restart();
    if (prewarmOnReset) prewarm();
}

void Dsp::prewarm() noexcept {
    std::int64_t const samples = prewarmSamples();
    if (maxBlock == 0 || samples <= 0) return;
    // Rounded up to whole blocks: 24000 samples in blocks of 512 become 47 blocks, or 24064
    // samples.
    std::int64_t const blocks = (samples + maxBlock - 1) / maxBlock;
    for (std::int64_t b = 0; b < blocks; ++b) processBlock(zeroInputs.data(), sinkOutputs.data(), maxBlock);
}

void Dsp::process(float const* const* input, float* const* output, int frames) noexcept {
    if (frames <= 0) return;
    if (maxBlock == 0) {
        for (int c = 0; c < outputs; ++c) std::fill(output[c], output[c] + frames, 0.0f);
        return;
    }
    if (frames <= maxBlock) {
        processBlock(input, output, frames);
        return;
    }
    // Longer than the reset prepared for: in pieces, through channel pointers on the stack
    // (a capture has at most a handful of channels; wider ones go piece by piece too).
    constexpr int maxChannels = 64;
    if (inputs > maxChannels || outputs > maxChannels) {
        for (int c = 0; c < outputs; ++c) std::fill(output[c], output[c] + frames, 0.0f);
        return;
    }
    float const* in[maxChannels];
    float* out[maxChannels];
    // With maxBlock 512, a call of 1200 frames runs as 512, 512 and 176; the model's state carries
    // over from piece to piece.
    for (int done = 0; done < frames;) {
        int const n = std::min(maxBlock, frames - done);
        for (int c = 0; c < inputs; ++c) in[c] = input[c] + done;
        for (int c = 0; c < outputs; ++c) out[c] = output[c] + done;
        processBlock(in, out, n);
        done += n;
    }
}

bool isSlimmable(Dsp const& model) noexcept { return dynamic_cast<SlimmableModel const*>(&model) != nullptr; }

}  // namespace kv::nam
