#pragma once

// Drives one prepared module instance block by block, as the graph does, and keeps what
// it rendered. Every process call runs under the audio-thread allocation guard. Outputs
// are filled with NaN before every block (in place: the output channels that are not
// also inputs), so a module that leaves an output sample unwritten shows.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/ProcessSpec.h"
#include "kv/base/Transport.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/ModuleInstance.h"

namespace kv::test {

/// Split: input and output in separate buffers. In place: the output block views the
/// input's channels, as the graph runs most modules.
enum class Buffers { split, inPlace };

/// A MIDI message at an absolute frame of a rendering.
struct NoteEvent {
    std::uint64_t frame = 0;
    std::uint8_t status = 0x90;
    std::uint8_t data1 = 60;
    std::uint8_t data2 = 100;
};

/// Control-thread work between blocks: `action` runs before the block that starts at
/// `frame` (a block ends early where one is due), outside the allocation guard.
struct RenderEvent {
    std::uint64_t frame = 0;
    std::function<void()> action;
};

/// A three-byte MIDI message `at` a frame of its block.
inline MidiEvent message(std::uint8_t status, std::uint8_t a, std::uint8_t b, std::uint32_t at = 0) {
    return {.frameOffset = at, .status = status, .data1 = a, .data2 = b, .size = 3};
}

class ModuleRunner {
public:
    /// `spec` is the one the instance was prepared with: its channel counts and its
    /// largest block size the buffers.
    ModuleRunner(ModuleInstance& instance, ProcessSpec const& spec, Buffers buffers = Buffers::split);

    /// Renders `inputs` (channel c to input c; inputs missing from the list, or shorter
    /// than the longest, are silent) in blocks of `block` frames (0: the largest the spec
    /// allows; the last block may be shorter). `notes` (in frame order) arrive in the
    /// block that holds their frame. Returns one vector per output channel.
    Channels render(Channels const& inputs, std::uint64_t block = 0, std::span<NoteEvent const> notes = {},
                    std::span<RenderEvent const> events = {});

    /// The same signal on every input channel.
    Channels renderEach(std::span<float const> signal, std::uint64_t block = 0,
                        std::span<NoteEvent const> notes = {});

    /// `frames` frames, of `inputs` where given and silence after.
    Channels renderFrames(Channels const& inputs, std::uint64_t frames, std::uint64_t block = 0);

    /// One block of no frames, as a host may send.
    void renderEmpty();

    /// The instance's reset, on the audio thread as after a bypass.
    void reset();

    /// Handed to every block; its sample position, and its beat position while the tempo
    /// is finite, move on by every block rendered.
    Transport transport;
    /// Names the process calls in allocation reports.
    std::string what = "process";

private:
    Channels run(Channels const& inputs, bool eachInput, std::uint64_t frames, std::uint64_t block,
                 std::span<NoteEvent const> notes, std::span<RenderEvent const> events);
    void processBlock(std::uint64_t inputs, std::uint64_t n);

    ModuleInstance* module;
    ProcessSpec spec;
    Buffers buffers;
    AudioBuffer input;
    AudioBuffer output;
    std::vector<MidiEvent> midi;
};

/// Renders `inputs` (every channel as long as the first) through `instance` in place in
/// blocks of `block` frames, as `inputs.size()` input and `outputs` output channels, with
/// `events` run between blocks.
Channels renderInPlace(ModuleInstance& instance, Channels const& inputs, std::uint64_t outputs,
                       std::uint64_t block, std::vector<RenderEvent> const& events = {},
                       double rate = 48000.0);

/// The spec of a module prepared with the channels its description declares.
inline ProcessSpec declaredSpec(ModuleInfo const& info, double rate, std::uint64_t maxBlock) {
    return {.sampleRate = rate,
            .maxBlockFrames = maxBlock,
            .inputChannels = info.inputChannels * info.inputBuses,
            .outputChannels = info.outputChannels * info.outputBuses};
}

/// A short phrase for instruments: a chord struck at frame 0 and released at `release`
/// (one of its notes by a note-on of velocity 0, as many keyboards send it), then one
/// more note struck and released.
inline std::vector<NoteEvent> phrase(std::uint64_t release) {
    return {{0, 0x90, 48, 110},           {0, 0x90, 60, 100},         {0, 0x90, 64, 90},
            {release, 0x80, 48, 0},       {release, 0x80, 60, 0},     {release, 0x90, 64, 0},
            {release + 7, 0x90, 72, 127}, {2 * release, 0x80, 72, 64}};
}

}  // namespace kv::test
