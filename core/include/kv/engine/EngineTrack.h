#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kv/assets/AssetManager.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/MidiEvent.h"
#include "kv/engine/GraphRuntime.h"
#include "kv/engine/PitchTap.h"
#include "kv/engine/StereoMeter.h"
#include "kv/module/LinearRamp.h"

namespace kv {

class ModuleInstance;

/// One asset slot of one node instance of a track's newest graph, and its load.
struct EngineAssetSlot {
    std::string nodeId;
    std::string moduleId;
    std::uint64_t slotIndex = 0;
    std::string path;  ///< empty: no asset
    std::string kind;  ///< empty when path is
    std::shared_ptr<AssetLoad> load;
    double sampleRate = 0.0;
    std::weak_ptr<ModuleInstance> instance;  ///< the instance the outcome went to
    bool handed = false;
    std::string message;  ///< the problem of a failed load; empty otherwise
};

/// A processing-time record: how much of a piece's duration the work took, smoothed
/// over about a second, and the peak since the reader last took it. The audio
/// thread writes; a reader reads `published` and exchanges `peak` with 0.
struct ProcessingTime {
    float smoothed = 0.0f;  ///< audio thread only
    std::atomic<float> published{0.0f};
    std::atomic<float> peak{0.0f};

    /// Audio thread: one measured load over a piece of `seconds`.
    void add(float load, double seconds) noexcept;
};

/// One of the engine's fixed track slots: free (empty id), in use, or leaving (the
/// session dropped it; freed once its fade-out has ended). Made once, with the
/// engine, 64-byte aligned; its runtime and buffers serve every track it plays.
/// `id`, the flags and the lists belong to the main thread; `active`, the strip
/// values and the runtime's audio side are read by the audio thread.
struct alignas(64) EngineTrack {
    std::string id;
    bool stale = false;
    bool leaving = false;
    std::vector<std::string> problems;     ///< rig problems, then asset slot messages
    std::vector<std::string> rigProblems;  ///< of the last rig read and compile
    std::vector<EngineAssetSlot> assetSlots;
    GraphRuntime runtime;
    std::atomic<bool> active{false};
    // The mixer strip, copied from the session (relaxed atomics).
    std::array<std::atomic<std::int32_t>, 2> inputChannels{0, 0};
    std::atomic<float> inputGain{1.0f};
    std::array<std::atomic<float>, 2> outputGains{1.0f, 1.0f};
    std::atomic<bool> solo{false};
    std::atomic<bool> audible{true};
    std::atomic<bool> instrumentInput{false};
    std::atomic<std::int32_t> midiChannel{0};
    /// Output left, output right, input left, input right.
    std::array<LinearRamp, 4> stripRamps{};
    AudioBuffer inputBuffer;
    AudioBuffer outputBuffer;
    std::array<MidiEvent, 1024> midiScratch{};
    StereoMeter inputMeter;   ///< the track's input after its gain
    StereoMeter outputMeter;  ///< after the strip gain
    ProcessingTime cpu;
    PitchTap pitchTap;  ///< the left input after its gain, for the tuner
    /// The newest submitted graph holds the instrument node that rebuild added (and
    /// not a rig node of the same id).
    bool instrumentAdded = false;

    EngineTrack();
};

}  // namespace kv
