/*
 * Runs a block of audio through a prepared list of steps. process() copies the caller's input into
 * one of the graph's buffers, lets the steps run their modules one after another in those buffers,
 * then mixes the output sources for the caller. gather() does the mixing both for steps and for
 * the final output, and sends delayed sources through the shared scratch buffer first. The delay
 * lines carry samples from one block to the next; runsLike() tells whether two graphs have the
 * same layout and module instances, and continueFrom() copies the delay state across.
 */
#include "kv/engine/CompiledGraph.h"

#include <algorithm>
#include <cstring>

#include "Silence.h"
#include "kv/module/ProcessContext.h"

namespace kv {

namespace {

/// Runs `frames` samples of each channel through the line; every channel starts at the
/// line's position, which then moves on once.
void delayInto(FixedDelay& line, AudioBuffer const& source, std::uint64_t first, std::uint64_t channels,
               AudioBuffer& scratch, std::uint64_t frames) noexcept {
    for (std::uint64_t i = 0; i < channels; ++i) {
        float const* in = source.channel(first + i);
        float* out = scratch.channel(i);
        // A channel the ring has no room for passes through undelayed, as does everything when the
        // length is 0.
        if (line.length == 0 || i >= line.ring.channelCount()) {
            std::memcpy(out, in, frames * sizeof(float));
            continue;
        }
        float* ring = line.ring.channel(i);
        std::uint64_t p = line.position;
        for (std::uint64_t j = 0; j < frames; ++j) {
            // The old sample is read before the new one takes its place, so a sample comes out
            // exactly `length` frames after it went in.
            out[j] = ring[p];
            ring[p] = in[j];
            if (++p == line.length) p = 0;
        }
    }
    // The modulo allows a block longer than the line: length 100, position 90 and 256 frames give
    // 346 % 100 = 46, where the inner loop's `p` also ended.
    if (line.length > 0) line.position = (line.position + frames) % line.length;
}

}  // namespace

// An unknown id gives an empty pointer, so callers must test the result.
std::shared_ptr<ModuleInstance> CompiledGraph::instance(std::string_view id) const {
    for (NodeInstance const& node : nodes)
        if (node.id == id) return node.instance;
    return {};
}

void CompiledGraph::reset() noexcept {
    for (FixedDelay& line : delays) {
        // A line may have no storage; memset must not be given a null pointer, even for zero
        // bytes.
        if (line.ring.data != nullptr) std::memset(line.ring.data, 0, line.ring.sampleCount * sizeof(float));
        line.position = 0;
    }
    for (Step const& step : steps) step.instance->reset();
}

namespace {

bool sameSource(CompiledGraph::Source const& a, CompiledGraph::Source const& b) noexcept {
    return a.buffer == b.buffer && a.firstChannel == b.firstChannel && a.channels == b.channels &&
           a.delay == b.delay && a.destFirst == b.destFirst && a.destChannels == b.destChannels;
}

bool sameSources(std::vector<CompiledGraph::Source> const& a, std::vector<CompiledGraph::Source> const& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameSource);
}

}  // namespace

// Instances are compared by identity, so a module that was built anew makes the graphs differ even
// if its settings are equal. Delay positions and sample contents are not compared, only sizes.
bool CompiledGraph::runsLike(CompiledGraph const& other) const noexcept {
    if (!(spec == other.spec) || inputBuffer != other.inputBuffer || !sameSources(outputs, other.outputs))
        return false;
    auto const sameStep = [](Step const& a, Step const& b) {
        return a.instance == b.instance && a.buffer == b.buffer && a.inputChannels == b.inputChannels &&
               a.outputChannels == b.outputChannels && a.inPlace == b.inPlace && a.takesMidi == b.takesMidi &&
               sameSources(a.sources, b.sources);
    };
    if (!std::equal(steps.begin(), steps.end(), other.steps.begin(), other.steps.end(), sameStep)) return false;
    auto const sameBuffer = [](AudioBuffer const& a, AudioBuffer const& b) {
        return a.channelCount() == b.channelCount() && a.frameCount() == b.frameCount();
    };
    if (!std::equal(buffers.begin(), buffers.end(), other.buffers.begin(), other.buffers.end(), sameBuffer))
        return false;
    auto const sameDelay = [](FixedDelay const& a, FixedDelay const& b) {
        return a.length == b.length && a.ring.sampleCount == b.ring.sampleCount;
    };
    return std::equal(delays.begin(), delays.end(), other.delays.begin(), other.delays.end(), sameDelay);
}

// Lines are paired by index, and one whose ring size differs keeps its own state. The copied
// position stays inside the ring only if the lengths match too, which runsLike() checks.
void CompiledGraph::continueFrom(CompiledGraph const& other) noexcept {
    for (std::size_t i = 0; i < delays.size() && i < other.delays.size(); ++i) {
        FixedDelay& line = delays[i];
        FixedDelay const& from = other.delays[i];
        if (line.ring.sampleCount != from.ring.sampleCount) continue;
        if (line.ring.data != nullptr && from.ring.data != nullptr)
            std::memcpy(line.ring.data, from.ring.data, line.ring.sampleCount * sizeof(float));
        line.position = from.position;
    }
}

// Adds to what the destination already holds, so the caller must silence it first.
void CompiledGraph::gather(std::span<Source const> sources, AudioBlock destination) noexcept {
    for (Source const& source : sources) {
        AudioBuffer const* from = &buffers[source.buffer];
        // Clamping the first channel keeps the unsigned subtraction below from wrapping around.
        std::uint64_t const first = std::min(source.firstChannel, from->channelCount());
        std::uint64_t k = std::min(from->channelCount() - first, source.channels);
        std::uint64_t m = std::min(from->frameCount(), destination.frameCount);
        std::uint64_t readFirst = first;
        if (source.delay != none) {
            k = std::min(k, scratch.channelCount());
            m = std::min(m, scratch.frameCount());
            // This happens before the empty-mix test below, so the line moves on even if nothing
            // gets mixed. It moves once per source that names it.
            delayInto(delays[source.delay], *from, first, k, scratch, m);
            from = &scratch;
            readFirst = 0;
        }
        std::uint64_t const d = std::min(source.destFirst, destination.channelCount);
        std::uint64_t const dc = std::min(destination.channelCount - d, source.destChannels);
        if (k == 0 || dc == 0) continue;
        // One channel goes to all the destination channels at full level.
        if (k == 1) {
            float const* in = from->channel(readFirst);
            for (std::uint64_t c = d; c < d + dc; ++c) {
                float* out = destination.channel(c);
                for (std::uint64_t j = 0; j < m; ++j) out[j] += in[j];
            }
        } else if (dc == 1) {
            // Many channels into one: their average, so that a stereo signal into a mono
            // input keeps its level.
            float const scale = 1.0f / static_cast<float>(k);
            float* out = destination.channel(d);
            for (std::uint64_t i = 0; i < k; ++i) {
                float const* in = from->channel(readFirst + i);
                for (std::uint64_t j = 0; j < m; ++j) out[j] += in[j] * scale;
            }
        } else {
            // Otherwise channels pair up by position: 4 into 2 drops the last two, and 2 into 4
            // adds nothing to the last two.
            std::uint64_t const pairs = std::min(k, dc);
            for (std::uint64_t i = 0; i < pairs; ++i) {
                float const* in = from->channel(readFirst + i);
                float* out = destination.channel(d + i);
                for (std::uint64_t j = 0; j < m; ++j) out[j] += in[j];
            }
        }
    }
}

void CompiledGraph::process(ConstAudioBlock input, AudioBlock output, std::span<MidiEvent const> events,
                            Transport const& transport) noexcept {
    std::uint64_t const n = std::min({input.frameCount, output.frameCount, spec.maxBlockFrames});

    AudioBuffer& in = buffers[inputBuffer];
    std::uint64_t const c = std::min(spec.inputChannels, in.channelCount());
    std::uint64_t const f = std::min(in.frameCount(), n);
    // Input channels the caller does not supply must read as silence, not as the previous block's
    // samples.
    detail::silence(in.channels.data(), c, 0, f);
    std::uint64_t const copied = std::min(input.channelCount, c);
    std::uint64_t const copyFrames = std::min(input.frameCount, f);
    for (std::uint64_t i = 0; i < copied; ++i)
        std::memcpy(in.channel(i), input.channel(i), copyFrames * sizeof(float));

    // Steps communicate only through the buffers, so a step must come after those whose output it
    // reads in this block.
    for (Step const& step : steps) {
        AudioBuffer& b = buffers[step.buffer];
        std::uint64_t const v = std::min(b.frameCount(), n);
        std::uint64_t const wi = std::min(b.channelCount(), step.inputChannels);
        std::uint64_t const wo = std::min(b.channelCount(), step.outputChannels);
        // An in-place step finds its input already in the buffer; clearing it here would erase
        // that signal.
        if (!step.inPlace) {
            detail::silence(b.channels.data(), wi, 0, v);
            gather(step.sources, AudioBlock{b.channels.data(), wi, 0, v});
        }
        ProcessContext context;
        // Input and output views share the same channel memory, so the module overwrites its own
        // input.
        context.input = ConstAudioBlock{const_cast<float const* const*>(b.channels.data()), wi, 0, v};
        context.output = AudioBlock{b.channels.data(), wo, 0, v};
        if (step.takesMidi) context.events = events;
        context.transport = transport;
        step.instance->process(context);
    }

    // Only the first n frames are cleared and filled; frames beyond n are left as the caller had
    // them.
    detail::silence(output.channelPointers, output.channelCount, output.startFrame, n);
    gather(outputs, output.subBlock(0, n));
}

}  // namespace kv
