#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"
#include "kv/dsp/SafetyLimiter.h"
#include "kv/dsp/TruePeakDetector.h"
#include "kv/engine/StereoMeter.h"
#include "kv/module/LinearRamp.h"

namespace kv {

/// The end of the engine's chain, after the tracks are mixed: the master gain, the
/// safety limiter, the master bypass (a crossfade to the piece's dry input), the tuner's
/// mute and the meters on the output (levels, inter-sample peaks, limiter reduction).
/// The engine owns it; gain, bypass and tuner mute ramp over the strip ramp length.
///
/// Threads:
/// - control thread: prepare, with audio stopped;
/// - any thread: the settings (relaxed atomics: a piece may see one setting of an update
///   and not yet another) and the meters, read through their atomics;
/// - audio thread: reset and the piece steps, called once per piece in the order they
///   are declared. They never allocate, lock, log or free: the dry buffer is sized by
///   prepare for the largest block and the host's output count.
class MasterSection {
public:
    /// Inter-sample peaks and how far the limiter pulled the level down (1 - gain).
    /// Maxima since the reader last exchanged them with 0; measured only while watched.
    struct Meters {
        std::atomic<float> truePeakLeft{0.0f};
        std::atomic<float> truePeakRight{0.0f};
        std::atomic<float> limiterReduction{0.0f};
        std::atomic<bool> watched{false};
    };

    // Control thread, audio stopped.

    /// Sizes the dry copy for `outputs` channels (at least 1) of `maxBlockFrames`, sets
    /// the ramps' length and the limiter's release for the rate, and resets.
    void prepare(double sampleRate, std::uint64_t rampFrames, std::uint64_t outputs,
                 std::uint64_t maxBlockFrames);

    // Settings: any thread.

    /// The session's master values. A muted master plays silence whatever its gain.
    void set(float gain, bool mute, bool bypass, bool limiterOn) noexcept;
    /// The host's gain; ignored while muted, so the session's gain returns when the mute ends.
    void setHostGain(float gain) noexcept;
    void setBypass(bool on) noexcept { bypass.store(on, std::memory_order_relaxed); }
    /// The tuner wants the output muted (ramped).
    void setTunerMute(bool on) noexcept { tunerMute.store(on, std::memory_order_relaxed); }
    float gainNow() const noexcept { return gain.load(std::memory_order_relaxed); }
    bool isMuted() const noexcept { return mute.load(std::memory_order_relaxed); }
    bool isBypassed() const noexcept { return bypass.load(std::memory_order_relaxed); }
    bool isLimiterOn() const noexcept { return limiterOn.load(std::memory_order_relaxed); }

    // Meters: any reader thread.

    Meters& meters() noexcept { return masterMeters; }
    StereoMeter& outputMeter() noexcept { return output; }
    /// Stops the output meter and the master meters until a reader asks again.
    void unwatch() noexcept;

    // Audio thread (or the main thread while no audio runs).

    /// Ramps at their settings with nothing left to glide; limiter and peak history cleared.
    void reset() noexcept;
    /// Before anything writes the output (which the host may have given as the same
    /// memory as the input): keeps `frames` frames of the dry input (silence past its
    /// end) while the bypass holds or fades.
    void keepDry(ConstAudioBlock in, std::uint64_t outputChannels, std::uint64_t frames) noexcept;
    /// After the tracks are mixed into `out`: gain, limiter, bypass crossfade.
    void finish(AudioBlock out) noexcept;
    /// After the practice sources: the tuner mute's ramp.
    void muteForTuner(AudioBlock out) noexcept;
    /// Last of all: the output meter and the true peaks.
    void measure(ConstAudioBlock out) noexcept;

private:
    std::atomic<float> gain{1.0f};
    std::atomic<bool> mute{false};
    std::atomic<bool> bypass{false};
    std::atomic<bool> limiterOn{true};
    std::atomic<bool> tunerMute{false};
    Meters masterMeters;
    StereoMeter output;
    // Audio side, sized by prepare.
    LinearRamp gainRamp{.current = 1.0f, .target = 1.0f};
    LinearRamp bypassRamp{};
    LinearRamp tunerRamp{.current = 1.0f, .target = 1.0f};
    dsp::SafetyLimiter limiter;
    std::array<dsp::TruePeakDetector, 2> truePeak;
    bool truePeakRan = false;
    AudioBuffer dry;
    std::uint64_t dryChannels = 0;  ///< of the current piece
    bool dryMade = false;           ///< the current piece kept its dry input
    bool watchedNow = false;        ///< the master meters' watch as the current piece began measuring
};

}  // namespace kv
