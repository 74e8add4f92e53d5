#pragma once

#include <cstdint>

#include "kv/base/AudioBuffer.h"

namespace kv {
class Engine;
}

/// The built-in test riff played live into an engine, the way a guitarist and a keyboard
/// would play it at once: the phrase on input 1 and its notes over MIDI, so a rig whose
/// track plays an instrument is heard too. Main thread, with no audio thread running.
namespace kv::render {

struct RiffPlayback {
    AudioBuffer output;               ///< two channels: the phrase, then the tail
    std::uint64_t phraseFrames = 0;  ///< where the phrase ends in `output`
};

/// Prepares `engine` at 48 kHz for blocks of `blockFrames` (one input, two outputs),
/// starts it fresh and plays the phrase (`testPhrase`) followed by `tailSeconds` of
/// silence.
RiffPlayback playTestRiff(Engine& engine, std::uint64_t blockFrames = 256, double tailSeconds = 1.0);

}  // namespace kv::render
