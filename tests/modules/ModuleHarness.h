#pragma once

// Drives one module instance the way the graph does, block by block, and keeps what it
// rendered: test signals, MIDI notes placed at absolute frames, and every audio-thread
// call made under the allocation guard. Shared by the module tests and the conformance
// test of every built-in module.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/ModuleInstance.h"
#include "kv/module/ProcessContext.h"

namespace kv::test {

/// The test signals every module must survive.
enum class SignalKind { silence, sine, noise, spike, nonFinite };

inline std::string_view nameOf(SignalKind kind) {
    switch (kind) {
        case SignalKind::silence:
            return "silence";
        case SignalKind::sine:
            return "sine";
        case SignalKind::noise:
            return "white noise";
        case SignalKind::spike:
            return "1e6 spike";
        case SignalKind::nonFinite:
            return "NaN and infinity";
    }
    return "?";
}

/// `frames` samples of a test signal at `rate`: a 0.5 sine at 220 Hz, seeded white noise
/// of peak 0.5, one sample of 1e6 among zeros, or a sine with NaN, +inf and -inf spread
/// through it.
inline std::vector<float> makeSignal(SignalKind kind, double rate, std::uint64_t frames) {
    std::vector<float> x(frames, 0.0f);
    switch (kind) {
        case SignalKind::silence:
            break;
        case SignalKind::sine:
        case SignalKind::nonFinite:
            for (std::uint64_t t = 0; t < frames; ++t)
                x[t] = static_cast<float>(
                    0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(t) / rate));
            if (kind == SignalKind::nonFinite) {
                float const odd[] = {std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity()};
                for (std::uint64_t t = 3, k = 0; t < frames; t += 97, ++k) x[t] = odd[k % 3];
            }
            break;
        case SignalKind::noise: {
            std::mt19937 random(1234);
            std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
            for (float& v : x) v = uniform(random);
            break;
        }
        case SignalKind::spike:
            if (frames > 0) x[frames / 4] = 1e6f;
            break;
    }
    return x;
}

/// A MIDI message at an absolute frame of a rendering.
struct NoteEvent {
    std::uint64_t frame = 0;
    std::uint8_t status = 0x90;
    std::uint8_t data1 = 60;
    std::uint8_t data2 = 100;
};

/// A short phrase for instruments: a chord struck at frame 0 and released at `release`
/// (one of its notes by a note-on of velocity 0, as many keyboards send it), then one
/// more note struck and released.
inline std::vector<NoteEvent> phrase(std::uint64_t release) {
    return {{0, 0x90, 48, 110},           {0, 0x90, 60, 100},         {0, 0x90, 64, 90},
            {release, 0x80, 48, 0},       {release, 0x80, 60, 0},     {release, 0x90, 64, 0},
            {release + 7, 0x90, 72, 127}, {2 * release, 0x80, 72, 64}};
}

/// The spec of a module prepared with the channels its description declares.
inline ProcessSpec declaredSpec(ModuleInfo const& info, double rate, std::uint64_t maxBlock) {
    return {.sampleRate = rate,
            .maxBlockFrames = maxBlock,
            .inputChannels = info.inputChannels * info.inputBuses,
            .outputChannels = info.outputChannels * info.outputBuses};
}

/// What a rendering produced: one vector per output channel.
struct Rendered {
    std::vector<std::vector<float>> channels;

    std::uint64_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
    /// The first sample that is NaN or infinite, as "channel c frame i", or empty.
    std::string firstNonFinite() const {
        for (std::size_t c = 0; c < channels.size(); ++c)
            for (std::size_t i = 0; i < channels[c].size(); ++i)
                if (!std::isfinite(channels[c][i]))
                    return "channel " + std::to_string(c) + " frame " + std::to_string(i) + " is " +
                           std::to_string(channels[c][i]);
        return {};
    }
    float peak() const {
        float p = 0.0f;
        for (auto const& channel : channels)
            for (float v : channel) p = std::max(p, std::abs(v));
        return p;
    }
};

/// Renders through one prepared instance in blocks: the same mono signal on every input
/// channel, input and output in separate buffers, the output buffer filled with NaN
/// before every block so that any sample the module leaves unwritten shows. Every
/// process call runs under the allocation guard. Sized for one spec: build a new runner
/// after preparing the instance for another.
class ModuleRunner {
public:
    ModuleRunner(ModuleInstance& instance, ProcessSpec const& spec)
        : module(&instance),
          input(spec.inputChannels, spec.maxBlockFrames),
          output(spec.outputChannels, spec.maxBlockFrames),
          maxBlock(spec.maxBlockFrames) {
        events.reserve(256);
    }

    /// Renders `signal` in blocks of `block` frames (at most the prepared maximum; the
    /// last block may be shorter), with `notes` (in frame order) delivered in the block
    /// that holds their frame.
    Rendered render(std::span<float const> signal, std::uint64_t block, std::span<NoteEvent const> notes = {},
                    std::string const& what = "process") {
        block = std::clamp<std::uint64_t>(block, 1, std::max<std::uint64_t>(maxBlock, 1));
        Rendered out;
        out.channels.assign(output.channelCount(), std::vector<float>(signal.size(), 0.0f));
        std::size_t nextNote = 0;
        AudioThreadScope audio(what);
        for (std::uint64_t start = 0; start < signal.size(); start += block) {
            std::uint64_t const n = std::min<std::uint64_t>(block, signal.size() - start);
            for (std::uint64_t c = 0; c < input.channelCount(); ++c)
                std::copy_n(signal.data() + start, n, input.channel(c));
            for (std::uint64_t c = 0; c < output.channelCount(); ++c)
                std::fill_n(output.channel(c), n, std::numeric_limits<float>::quiet_NaN());
            events.clear();  // keeps its capacity: no allocation
            while (nextNote < notes.size() && notes[nextNote].frame < start + n) {
                NoteEvent const& e = notes[nextNote++];
                if (events.size() == events.capacity()) continue;
                std::uint64_t const at = e.frame < start ? 0 : e.frame - start;
                events.push_back({.frameOffset = static_cast<std::uint32_t>(at),
                                  .status = e.status,
                                  .data1 = e.data1,
                                  .data2 = e.data2,
                                  .size = 3});
            }
            processBlock(n);
            for (std::uint64_t c = 0; c < output.channelCount(); ++c)
                std::copy_n(output.channel(c), n, out.channels[c].data() + start);
        }
        return out;
    }

    /// One block of no frames, as a host may send.
    void renderEmpty() {
        AudioThreadScope audio("process of an empty block");
        events.clear();
        processBlock(0);
    }

    /// The instance's reset, on the audio thread as after a bypass.
    void reset(std::string const& what = "reset") {
        AudioThreadScope audio(what);
        module->reset();
    }

private:
    void processBlock(std::uint64_t n) noexcept {
        ProcessContext context{
            .input = ConstAudioBlock{const_cast<float const* const*>(input.channels.data()),
                                     input.channelCount(), 0, n},
            .output = AudioBlock{output.channels.data(), output.channelCount(), 0, n},
            .events = std::span<MidiEvent const>(events.data(), events.size())};
        module->process(context);
    }

    ModuleInstance* module;
    AudioBuffer input;
    AudioBuffer output;
    std::uint64_t maxBlock;
    std::vector<MidiEvent> events;
};

/// The index of the loudest sample of a channel (the first of equals).
inline std::uint64_t loudestFrame(std::vector<float> const& channel) {
    std::uint64_t at = 0;
    for (std::uint64_t i = 1; i < channel.size(); ++i)
        if (std::abs(channel[i]) > std::abs(channel[at])) at = i;
    return at;
}

}  // namespace kv::test
