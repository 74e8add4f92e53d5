#pragma once

#include <cstdint>
#include <span>

#include "kv/base/AudioBuffer.h"
#include "kv/render/TestRiff.h"

namespace kv {
class Engine;
}

/// A phrase played live into an engine, the way a guitarist and a keyboard would play it
/// at once: the DI on input 1 and its notes over MIDI, so a rig whose track plays an
/// instrument is heard too. Main thread, with no audio thread running.
namespace kv::render {

/// The rate every playback here runs at, Hz.
inline constexpr double playRate = 48000.0;

struct RiffPlayback {
    AudioBuffer output;              ///< two channels: the phrase, then the tail
    std::uint64_t phraseFrames = 0;  ///< where the phrase ends in `output`
};

struct PlayOptions {
    std::uint64_t blockFrames = 256;
    /// Seconds played after the phrase: all of them, or at most when `quietDb` is set.
    double tailSeconds = 1.0;
    /// Below 0: the tail ends once 100 ms in a row stayed below this peak level (dBFS),
    /// so reverb and echoes are heard out without rendering silence.
    double quietDb = 0.0;
};

/// Prepares `engine` at 48 kHz for blocks of `options.blockFrames` (one input, two
/// outputs), starts it fresh and plays `di` (mono, 48 kHz) with `notes` as MIDI on
/// channel 1, then the tail.
RiffPlayback playPhrase(Engine& engine, std::span<PluckedNote const> notes, std::span<float const> di,
                        PlayOptions const& options);

/// The largest sample magnitude over every channel of `audio`.
float peakOf(ConstAudioBlock audio) noexcept;

/// The built-in test riff (`testRiff`, `testPhrase`) followed by `tailSeconds` of silence.
RiffPlayback playTestRiff(Engine& engine, std::uint64_t blockFrames = 256, double tailSeconds = 1.0);

}  // namespace kv::render
