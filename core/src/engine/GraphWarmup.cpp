#include "kv/engine/GraphWarmup.h"

#include <algorithm>
#include <cmath>

#include "kv/base/AudioBuffer.h"
#include "kv/base/DenormalGuard.h"
#include "kv/engine/CompiledGraph.h"
#include "kv/engine/GraphRuntime.h"

namespace kv {

bool warmUp(CompiledGraph& graph, GraphRuntime const& runtime) {
    if (runtime.reaches(graph)) return false;
    ProcessSpec const& spec = graph.spec;
    std::uint64_t const block = std::max<std::uint64_t>(spec.maxBlockFrames, 1);
    auto const frames = static_cast<std::uint64_t>(std::max(0.0, std::ceil(spec.sampleRate * warmSeconds)));
    AudioBuffer silence(spec.inputChannels, block);
    AudioBuffer output(spec.outputChannels, block);
    // The control thread stands in for the audio side: the instances' hand-over rings take
    // it as their consumer for the while, then forget it for the audio thread to come.
    for (auto const& node : graph.nodes) node.instance->takeAssetsNow();
    {
        DenormalGuard const denormals;
        Transport const transport;
        for (std::uint64_t done = 0; done < frames; done += block) {
            ConstAudioBlock const in{const_cast<float const* const*>(silence.channels.data()), silence.channelCount(),
                                     0, block};
            graph.process(in, AudioBlock{output.channels.data(), output.channelCount(), 0, block}, {}, transport);
        }
    }
    for (auto const& node : graph.nodes) node.instance->takeAssetsNow();
    return true;
}

}  // namespace kv
