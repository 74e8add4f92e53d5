#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstance.h"
#include "kv/module/ProcessContext.h"

namespace kv::test {

/// Drives one prepared instance with a separate signal on every input channel, block by
/// block, under the allocation guard; the output is pre-filled with NaN so that any
/// channel a module leaves unwritten shows. For modules whose channels differ (routing,
/// stereo effects, the looper).
class StereoRunner {
public:
    StereoRunner(ModuleInstance& instance, std::uint64_t inputs, std::uint64_t outputs,
                 std::uint64_t maxBlock)
        : module(&instance), input(inputs, maxBlock), output(outputs, maxBlock), maxBlock(maxBlock) {}

    /// Renders `signals` (one vector per input channel, all of one length) in blocks of
    /// `block` frames; returns one vector per output channel.
    std::vector<std::vector<float>> render(std::vector<std::vector<float>> const& signals,
                                           std::uint64_t block) {
        std::uint64_t const length = signals.empty() ? 0 : signals.front().size();
        return renderFrames(signals, length, block);
    }

    /// Renders `length` frames of silence (or of `signals` where given).
    std::vector<std::vector<float>> renderFrames(std::vector<std::vector<float>> const& signals,
                                                 std::uint64_t length, std::uint64_t block) {
        block = std::clamp<std::uint64_t>(block, 1, maxBlock);
        std::vector<std::vector<float>> out(output.channelCount(), std::vector<float>(length, 0.0f));
        AudioThreadScope audio("process");
        for (std::uint64_t start = 0; start < length; start += block) {
            std::uint64_t const n = std::min(block, length - start);
            for (std::uint64_t c = 0; c < input.channelCount(); ++c) {
                float* in = input.channel(c);
                for (std::uint64_t i = 0; i < n; ++i)
                    in[i] =
                        c < signals.size() && start + i < signals[c].size() ? signals[c][start + i] : 0.0f;
            }
            for (std::uint64_t c = 0; c < output.channelCount(); ++c)
                std::fill_n(output.channel(c), n, std::numeric_limits<float>::quiet_NaN());
            ProcessContext context{
                .input = ConstAudioBlock{const_cast<float const* const*>(input.channels.data()),
                                         input.channelCount(), 0, n},
                .output = AudioBlock{output.channels.data(), output.channelCount(), 0, n},
                .transport = transport};
            module->process(context);
            transport.beatPosition += static_cast<double>(n) / sampleRate * transport.tempoBpm / 60.0;
            for (std::uint64_t c = 0; c < output.channelCount(); ++c)
                std::copy_n(output.channel(c), n, out[c].data() + start);
        }
        return out;
    }

    /// The index of the loudest sample (the first of equals).
    static std::uint64_t peakAt(std::vector<float> const& channel) {
        std::uint64_t at = 0;
        for (std::uint64_t i = 1; i < channel.size(); ++i)
            if (std::abs(channel[i]) > std::abs(channel[at])) at = i;
        return at;
    }

    Transport transport;          ///< handed to every block; the beat position advances with it
    double sampleRate = 48000.0;  ///< for advancing the beat position

private:
    ModuleInstance* module;
    AudioBuffer input;
    AudioBuffer output;
    std::uint64_t maxBlock;
};

}  // namespace kv::test
