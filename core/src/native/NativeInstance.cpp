/*
 * Runs one module behind a table of C function pointers as a ModuleInstance. The constructor
 * creates the library's instance and one Param per spec, prepareModule sizes the channel pointer
 * arrays, and processModule refills them for each block, together with the values and presses
 * arrays, and lends them all to the library in one kv_block. After creation, calls into the
 * library pass handle; with a null handle they are left out, and the methods answer with silence,
 * zero, an empty state, false or nothing.
 */
#include "kv/native/NativeInstance.h"

#include "kv/module/Param.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kv::native {

namespace {

void zero(AudioBlock block, std::uint64_t fromChannel) noexcept {
    for (std::uint64_t c = fromChannel; c < block.channelCount; ++c)
        std::fill_n(block.channel(c), block.frameCount, 0.0f);
}

}  // namespace

NativeInstance::NativeInstance(std::shared_ptr<Definition const> definition_)
    // The base's copy of the info views the Definition's texts, so it holds it too.
    : ModuleInstance(definition_->info, definition_), definition(std::move(definition_)) {
    kv_module const& module = definition->module;
    handle = module.create();
    try {
        ownParams.reserve(definition->paramSpecs.size());
        ParamList list;
        for (ParamSpec const& spec : definition->paramSpecs) {
            auto param = std::make_unique<Param>(spec);
            // The default as setValue would store it, but without counting a press for a
            // momentary parameter that starts on.
            float const value = kv::detail::snapAndClamp(spec, spec.defaultValue);
            param->value.store(value, std::memory_order_relaxed);
            param->ramp.jumpTo(value);
            // The list gets a raw pointer while ownParams owns the object; each Param has its own
            // heap allocation, so moving the unique_ptr does not invalidate it.
            list.append(param.get());
            ownParams.push_back(std::move(param));
        }
        setModuleParams(std::move(list));
        // processModule writes one entry per parameter into both arrays, so they get their full
        // size here and need no allocation during a block.
        values.assign(ownParams.size(), 0.0f);
        presses.assign(ownParams.size(), 0);
    } catch (...) {
        // No destructor runs for a half-built object: the library's instance would leak.
        if (handle != nullptr) module.destroy(handle);
        throw;
    }
}

NativeInstance::~NativeInstance() {
    // The members outlive this body, so definition still holds the function table when the handle
    // is given back.
    if (handle != nullptr) definition->module.destroy(handle);
}

std::uint64_t NativeInstance::latencySamples() const noexcept {
    kv_module const& module = definition->module;
    return handle != nullptr && module.latency != nullptr ? module.latency(handle) : 0;
}

double NativeInstance::tailSeconds() const noexcept {
    kv_module const& module = definition->module;
    if (handle == nullptr || module.tail == nullptr) return 0.0;
    double const seconds = module.tail(handle);
    // A tail at or above the limit becomes 0 rather than being cut to the limit; negative values,
    // infinity and NaN fail the comparisons and give 0 too.
    return seconds > 0.0 && seconds < tailLimitSeconds ? seconds : 0.0;
}

void NativeInstance::read(std::span<float> out) const noexcept {
    kv_module const& module = definition->module;
    std::uint64_t const total = readingSize(definition->info);
    // A span that is too short is left untouched rather than partly filled; for a longer one the
    // library is told total, not the span's size.
    if (handle == nullptr || total == 0 || out.size() < total || module.read == nullptr) return;
    module.read(handle, out.data(), total);
}

std::vector<std::byte> NativeInstance::saveState() {
    kv_module const& module = definition->module;
    if (handle == nullptr || module.save_state == nullptr) return {};
    // The first call has no buffer and only asks for the size; the limit is checked before that
    // many bytes are allocated.
    std::size_t const size = module.save_state(handle, nullptr, 0);
    if (size < 1 || size > maxStateBytes) return {};
    std::vector<std::byte> state(size);
    // A module that fills less than it reported has no state we can trust.
    if (module.save_state(handle, state.data(), size) != size) return {};
    return state;
}

bool NativeInstance::loadState(std::span<std::byte const> state) {
    kv_module const& module = definition->module;
    if (handle == nullptr || module.load_state == nullptr || state.size() > maxStateBytes) return false;
    return module.load_state(handle, state.data(), state.size()) != 0;
}

void NativeInstance::prepareModule(ProcessSpec const& spec) {
    ModuleInfo const& moduleInfo = definition->info;
    // Sized here so that processModule need not allocate. The larger count wins: two buses of two
    // channels against a spec of two channels give four entries.
    inputPointers.assign(std::max(moduleInfo.inputBuses * moduleInfo.inputChannels, spec.inputChannels), nullptr);
    outputPointers.assign(std::max(moduleInfo.outputBuses * moduleInfo.outputChannels, spec.outputChannels),
                          nullptr);
    if (handle == nullptr) return;
    kv_spec const nativeSpec{
        .sample_rate = spec.sampleRate,
        .max_frames = static_cast<std::uint32_t>(spec.maxBlockFrames),
        .input_channels = static_cast<std::uint32_t>(spec.inputChannels),
        .output_channels = static_cast<std::uint32_t>(spec.outputChannels),
    };
    definition->module.prepare(handle, &nativeSpec);
}

void NativeInstance::processModule(ProcessContext& context) noexcept {
    AudioBlock const output = context.output;
    std::uint64_t const frames = output.frameCount;
    if (handle == nullptr) {
        zero(output, 0);
        return;
    }
    if (frames == 0) return;

    ConstAudioBlock const input = context.input;
    // With four entries prepared and two channels in the block, input_count is 2; the last two
    // entries keep null or an earlier block's pointer, so only the first input_count may be used.
    std::uint64_t const inputs = std::min<std::uint64_t>(inputPointers.size(), input.channelCount);
    for (std::uint64_t c = 0; c < inputs; ++c) inputPointers[c] = input.channel(c);
    // Channels beyond what was prepared get silence rather than a pointer array that
    // would have to grow here.
    std::uint64_t const outputs = std::min<std::uint64_t>(outputPointers.size(), output.channelCount);
    for (std::uint64_t c = 0; c < outputs; ++c) outputPointers[c] = output.channel(c);
    zero(output, outputs);

    for (std::size_t i = 0; i < ownParams.size(); ++i) {
        values[i] = ownParams[i]->get();
        presses[i] = static_cast<std::uint32_t>(ownParams[i]->pressCount());
    }

    // The events are passed on by a pointer cast, without copying, so both structs must agree in
    // size and layout; a mismatch stops the build here.
    static_assert(sizeof(MidiEvent) == sizeof(kv_midi_event) &&
                  offsetof(MidiEvent, status) == offsetof(kv_midi_event, status) &&
                  offsetof(MidiEvent, size) == offsetof(kv_midi_event, size));
    Transport const& transport = context.transport;
    kv_block const block{
        .frames = static_cast<std::uint32_t>(frames),
        .input_count = static_cast<std::uint32_t>(inputs),
        .inputs = inputPointers.data(),
        .output_count = static_cast<std::uint32_t>(outputs),
        .outputs = outputPointers.data(),
        .param_count = static_cast<std::uint32_t>(ownParams.size()),
        .values = values.data(),
        .presses = presses.data(),
        .event_count = static_cast<std::uint32_t>(context.events.size()),
        .events = reinterpret_cast<kv_midi_event const*>(context.events.data()),
        .tempo = transport.tempoBpm,
        .beat_position = transport.beatPosition,
        .sample_position = transport.samplePosition,
        .numerator = static_cast<std::int32_t>(transport.numerator),
        .denominator = static_cast<std::int32_t>(transport.denominator),
        .playing = transport.playing ? 1u : 0u,
    };
    definition->module.process(handle, &block);
}

void NativeInstance::resetModule() noexcept {
    if (handle != nullptr) definition->module.reset(handle);
}

}  // namespace kv::native
