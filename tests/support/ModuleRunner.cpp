/*
 * Feeds a module instance a signal block by block and gathers its output. The render calls meet in
 * run, which for each block fires due events, fills the input, marks the output channels with NaN,
 * collects notes and lets processBlock build the context; only that last step runs under the
 * allocation guard. Buffers and transport outlive a call, so a second render continues from the
 * position the first one reached. Nothing here prepares the instance: the caller does so
 * beforehand, for a spec that fits.
 */
#include "ModuleRunner.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "AudioThreadGuard.h"
#include "kv/module/ProcessContext.h"

namespace kv::test {

namespace {

constexpr std::size_t midiCapacity = 256;

std::uint64_t longest(Channels const& channels) {
    std::uint64_t frames = 0;
    for (auto const& channel : channels) frames = std::max<std::uint64_t>(frames, channel.size());
    return frames;
}

}  // namespace

ModuleRunner::ModuleRunner(ModuleInstance& instance, ProcessSpec const& spec, Buffers buffers)
    : module(&instance), spec(spec), buffers(buffers) {
    std::uint64_t const frames = std::max<std::uint64_t>(spec.maxBlockFrames, 1);
    // In place, one buffer serves both directions, so it needs the larger of the two channel
    // counts.
    if (buffers == Buffers::inPlace) {
        input.setSize(std::max(spec.inputChannels, spec.outputChannels), frames);
    } else {
        input.setSize(spec.inputChannels, frames);
        output.setSize(spec.outputChannels, frames);
    }
    midi.reserve(midiCapacity);
}

Channels ModuleRunner::render(Channels const& inputs, std::uint64_t block, std::span<NoteEvent const> notes,
                              std::span<RenderEvent const> events) {
    return run(inputs, false, longest(inputs), block, notes, events);
}

Channels ModuleRunner::renderEach(std::span<float const> signal, std::uint64_t block,
                                  std::span<NoteEvent const> notes) {
    Channels const inputs{std::vector<float>(signal.begin(), signal.end())};
    return run(inputs, true, signal.size(), block, notes, {});
}

Channels ModuleRunner::renderFrames(Channels const& inputs, std::uint64_t frames, std::uint64_t block) {
    return run(inputs, false, frames, block, {}, {});
}

// Skips run: no notes are passed, and the transport stays where it is.
void ModuleRunner::renderEmpty() {
    midi.clear();
    AudioThreadScope audio(what + " of an empty block");
    processBlock(spec.inputChannels, 0);
}

void ModuleRunner::reset() {
    AudioThreadScope audio("reset");
    module->reset();
}

// Notes and events must be sorted by frame, since each list is walked once with an index that
// never goes back.
Channels ModuleRunner::run(Channels const& inputs, bool eachInput, std::uint64_t frames, std::uint64_t block,
                           std::span<NoteEvent const> notes, std::span<RenderEvent const> events) {
    std::uint64_t const maxBlock = std::max<std::uint64_t>(spec.maxBlockFrames, 1);
    block = block == 0 ? maxBlock : std::min(block, maxBlock);
    // A call may hand more input channels than the spec names (a module must ignore what
    // it does not use): the buffers grow here, off the audio thread.
    std::uint64_t const inputCount = std::max<std::uint64_t>(eachInput ? 0 : inputs.size(), spec.inputChannels);
    std::uint64_t const outputCount = spec.outputChannels;
    AudioBuffer& out = buffers == Buffers::inPlace ? input : output;
    std::uint64_t const needed = buffers == Buffers::inPlace ? std::max(inputCount, outputCount) : inputCount;
    // Grows only. Channels left over from a wider call are filled with silence, and the context
    // still names just inputCount of them.
    if (input.channelCount() < needed) input.setSize(needed, maxBlock);

    Channels rendered(outputCount, std::vector<float>(frames, 0.0f));
    std::size_t nextNote = 0, nextEvent = 0;
    for (std::uint64_t start = 0; start < frames;) {
        while (nextEvent < events.size() && events[nextEvent].frame <= start) events[nextEvent++].action();
        std::uint64_t n = std::min(block, frames - start);
        // Cuts the block short so that the next event falls on a block start. With blocks of 128
        // and an event at frame 100, the first block has 100 frames, the action runs outside the
        // guard, and the next block starts at 100. Events due by start have already run, so n
        // stays above zero.
        if (nextEvent < events.size()) n = std::min(n, events[nextEvent].frame - start);
        for (std::uint64_t c = 0; c < input.channelCount(); ++c) {
            std::vector<float> const* source = eachInput ? &inputs.front() : c < inputs.size() ? &inputs[c] : nullptr;
            float* to = input.channel(c);
            for (std::uint64_t i = 0; i < n; ++i)
                to[i] = source != nullptr && start + i < source->size() ? (*source)[start + i] : 0.0f;
        }
        // Output the module fails to write shows up as NaN. In place, only channels beyond the
        // inputs can be marked, and only after the copy above, which would overwrite the marks
        // with silence.
        for (std::uint64_t c = buffers == Buffers::inPlace ? inputCount : 0; c < outputCount; ++c)
            std::fill_n(out.channel(c), n, std::numeric_limits<float>::quiet_NaN());
        midi.clear();  // keeps its capacity: no allocation
        while (nextNote < notes.size() && notes[nextNote].frame < start + n) {
            NoteEvent const& e = notes[nextNote++];
            if (midi.size() == midi.capacity()) continue;
            // Offsets count from the block start: a note at frame 130 in a block starting at 128
            // gets 2. Notes beyond the list's capacity are dropped, not carried into the next
            // block.
            std::uint64_t const at = e.frame < start ? 0 : e.frame - start;
            midi.push_back({.frameOffset = static_cast<std::uint32_t>(at),
                            .status = e.status,
                            .data1 = e.data1,
                            .data2 = e.data2,
                            .size = 3});
        }
        {
            AudioThreadScope audio(what);
            processBlock(inputCount, n);
        }
        for (std::uint64_t c = 0; c < outputCount; ++c)
            std::copy_n(out.channel(c), n, rendered[c].data() + start);
        // At 120 bpm and 48000 Hz, 480 frames add 0.01 s × 120 / 60 = 0.02 beats. A tempo that
        // isn't finite would spoil the position for good, so it leaves it alone.
        if (std::isfinite(transport.tempoBpm))
            transport.beatPosition += static_cast<double>(n) / spec.sampleRate * transport.tempoBpm / 60.0;
        transport.samplePosition += static_cast<std::int64_t>(n);
        start += n;
    }
    return rendered;
}

// Runs inside the guard, so it only builds views of existing storage. In place, both views share
// channels, and a module overwrites its input as it writes.
void ModuleRunner::processBlock(std::uint64_t inputs, std::uint64_t n) {
    AudioBuffer& out = buffers == Buffers::inPlace ? input : output;
    ProcessContext context{
        .input = ConstAudioBlock{const_cast<float const* const*>(input.channels.data()), inputs, 0, n},
        .output = AudioBlock{out.channels.data(), spec.outputChannels, 0, n},
        .events = std::span<MidiEvent const>(midi.data(), midi.size()),
        .transport = transport};
    module->process(context);
}

Channels renderInPlace(ModuleInstance& instance, Channels const& inputs, std::uint64_t outputs,
                       std::uint64_t block, std::vector<RenderEvent> const& events, double rate) {
    ModuleRunner runner(instance,
                        {.sampleRate = rate, .maxBlockFrames = block, .inputChannels = inputs.size(),
                         .outputChannels = outputs},
                        Buffers::inPlace);
    return runner.render(inputs, block, {}, events);
}

}  // namespace kv::test
