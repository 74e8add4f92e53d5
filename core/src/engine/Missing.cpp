/*
 * Stands in the graph for a module that cannot be found and copies its input to its output, so the
 * rest of the chain keeps sounding.
 */
#include "kv/engine/Missing.h"

#include <algorithm>
#include <cstring>

#include "kv/module/BuiltInModules.h"

namespace kv {

ModuleInfo const Missing::info{
    .id = "core.missing",
    .version = 1,
    .name = "Missing module",
    .category = "utility",
    .description = "Stands in for a module that is not installed, passing the sound through.",
    .inputChannels = 2,
    .outputChannels = 2,
};

void Missing::process(ProcessContext& context) noexcept {
    std::uint64_t const outputs = context.output.channelCount;
    std::uint64_t const inputs = context.input.channelCount;
    std::uint64_t const frames = context.output.frameCount;
    if (outputs == 0 || frames == 0) return;
    for (std::uint64_t i = 0; i < outputs; ++i) {
        float* out = context.output.channel(i);
        // Without an input there is nothing to pass on, so the output is cleared rather than left
        // with old samples.
        if (inputs == 0) {
            std::memset(out, 0, frames * sizeof(float));
            continue;
        }
        // The graph runs modules in place, so input and output may be the same memory.
        float const* in = context.input.channel(std::min(i, inputs - 1));
        if (in != out) std::memmove(out, in, std::min(frames, context.input.frameCount) * sizeof(float));
    }
}

ModuleFactory const& missingFactory() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static ModuleFactory const factory = factoryFor<Missing>();
    return factory;
}

}  // namespace kv
