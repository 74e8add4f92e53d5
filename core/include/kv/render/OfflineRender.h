#pragma once

#include <cstdint>

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"

namespace kv {
class Engine;
}

namespace kv::render {

/// How renderOffline runs an engine.
struct RenderOptions {
    std::uint64_t blockFrames = 256;  ///< frames per engine call; 0 counts as 1
    double tailSeconds = 0.0;         ///< rendered after the input ends, for reverbs and delays
    bool compensateLatency = true;    ///< drop the engine's latency from the front
    double tempo = 120.0;             ///< beats per minute of the playing transport
    /// When set, receives the CPU seconds (of this process, every thread) that the blocks
    /// took, the engine's preparation before them left out: what a live engine spends.
    double* processingSeconds = nullptr;
};

/// Feeds `input` through an engine that already holds the session to render, block by
/// block as the audio thread would, and gives its stereo output: input frames plus the
/// tail, with the engine's latency removed when asked, so output frame k answers input
/// frame k. Prepares the engine itself and starts it fresh (pending builds and loads
/// settled, fades reset). Takes as long as the audio takes to process: worker threads
/// only, never the audio or main thread of a live engine.
AudioBuffer renderOffline(Engine& engine, ConstAudioBlock input, double sampleRate,
                          RenderOptions const& options);

}  // namespace kv::render
