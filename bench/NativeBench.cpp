/*
 * Builds a stereo gain from plain C callbacks and a static descriptor, has it described as a
 * definition, and times an instance made from that definition. Audio runs from a fixed ramp
 * through the instance into the process callback, which scales it by the first parameter value.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ModuleTiming.h"
#include "kv/base/AudioBuffer.h"
#include "kv/native/Definition.h"
#include "kv/native/NativeInstance.h"

namespace {

// An in-process stand-in for a library's module: a stereo gain with eight parameters,
// so the benchmark shows what the host adds around a module's own process call.
void* create() {
    // The module keeps no state, so one static address serves as the handle for every create call,
    // and destroy has nothing to free.
    static int token;
    return &token;
}
void destroy(void*) {}
void prepare(void*, kv_spec const*) {}
void reset(void*) {}
void process(void*, kv_block const* block) {
    // Only the first of the eight values is read, so this loop costs the same however many
    // parameters are declared.
    float const gain = block->values[0];
    for (std::uint32_t c = 0; c < block->output_count; ++c)
        for (std::uint32_t i = 0; i < block->frames; ++i) block->outputs[c][i] = block->inputs[c][i] * gain;
}

// Owns the id text: the parameter descriptors keep only c_str() pointers into these strings, so
// the array must outlive them.
std::array<std::string, 8> const ids{"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};

// The tables are static because the descriptor points at them by raw address. Each call refills
// params with the same values.
std::shared_ptr<kv::native::Definition const> gainDefinition() {
    static std::array<kv_param, 8> params{};
    for (std::size_t i = 0; i < params.size(); ++i)
        params[i] = {.id = ids[i].c_str(), .name = "Param", .group = nullptr, .kind = KV_PARAM_CONTINUOUS,
                     .unit = KV_UNIT_NONE, .min = 0.0f, .max = 2.0f, .step = 0.0f, .default_value = 1.0f,
                     .mapping = KV_MAPPING_LINEAR, .skew = 1.0f, .flags = 0, .decimals = -1, .choices = nullptr,
                     .choice_count = 0};
    static kv_module const module{.size = sizeof(kv_module), .id = "bench.gain", .version = 1, .name = "Gain",
                                  .category = "utility", .description = nullptr, .face = nullptr,
                                  .tags = nullptr, .tag_count = 0, .inputs = 2, .outputs = 2,
                                  .input_buses = 1, .output_buses = 1, .flags = 0, .params = params.data(),
                                  .param_count = 8, .readings = nullptr, .reading_count = 0,
                                  .create = create, .destroy = destroy, .prepare = prepare, .reset = reset,
                                  .process = process, .latency = nullptr, .tail = nullptr, .read = nullptr,
                                  .save_state = nullptr, .load_state = nullptr};
    std::string label, error;
    return kv::native::describe(&module, "bench", nullptr, label, error);
}

// One block through the instance base and the native bridge, as a graph runs it.
void instanceProcess(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::native::NativeInstance instance(gainDefinition());
    kv::AudioBuffer input(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < frames; ++i) input.channel(c)[i] = 0.001f * static_cast<float>(i);
    // The signal is exactly one block long, so playback rewinds each time and every block hears
    // the same ramp, 0 to 0.031 at 32 frames. No settling blocks are asked for, so timing starts
    // with the first block after prepare.
    kv::bench::timeModule(state, instance, {.frames = frames, .signal = std::as_const(input).block()});
}
BENCHMARK(instanceProcess)->Name("Native/InstanceProcess")->Arg(32)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace
