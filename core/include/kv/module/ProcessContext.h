#pragma once

#include "kv/base/AudioBlock.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/Transport.h"

#include <span>

namespace kv {

/// What a module gets per block. Input and output may view the same channels (the graph
/// runs modules in place), so a module that needs its input after writing the output
/// keeps a copy. A module with two input buses sees one input block: the first bus's
/// channels, then the second's. Built on the audio thread; copies cost nothing.
struct ProcessContext {
    ConstAudioBlock input = {};
    AudioBlock output = {};
    std::span<MidiEvent const> events = {};  ///< this block's MIDI, in non-decreasing frame order
    Transport transport = {};
};

}  // namespace kv
