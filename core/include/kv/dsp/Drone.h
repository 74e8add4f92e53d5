#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kv/base/AudioBlock.h"
#include "kv/dsp/SequencedRecord.h"

namespace kv::dsp {

/// A sustained reference tone for tuning and ear training, or a cycle of up to 12 tones
/// each held for a set time. A new tone list fades the old tone out over 30 ms, switches
/// at silence and fades the new one in over 30 ms; a level change alone glides (20 ms
/// time constant) without a break; an empty list fades out and stops.
///
/// Threads: `set` on the control thread (one writer); `read`, `prepare` (audio stopped)
/// and `process` on the audio thread. The settings cross as a `SequencedRecord`: a block
/// that meets a write under way keeps what it had and looks again next block.
class Drone {
public:
    struct Settings {
        std::array<float, 12> frequencies{};  ///< Hz
        std::size_t count = 0;                ///< how many frequencies are used
        float level = 0.0f;                   ///< linear, 0..1
        float time = 4.0f;                    ///< seconds each tone lasts when there are two or more
    };

    // Control thread.

    /// Publishes settings: of the first min(count, 12) frequencies those above 0 and
    /// finite, in order; level clamped to 0..1 (not finite: 0); time at least 0.1 s (not
    /// finite: 0.1).
    void set(Settings const& settings) noexcept;

    // Audio thread.

    /// The published settings; false when a write ran meanwhile.
    bool read(Settings& settings) noexcept;
    /// rate in Hz. Silences the drone; the next block takes the published settings.
    void prepare(double rate) noexcept;
    /// Adds the drone into every channel of the block.
    void process(AudioBlock block) noexcept;

private:
    void startNote() noexcept;
    bool tonesDiffer(Settings const& a, Settings const& b) const noexcept;

    SequencedRecord<Settings> published;
    double rate = 48000.0;
    Settings active;
    Settings current;  ///< the tones now playing
    std::uint32_t seenSequence = 1;
    bool pending = false;
    bool advance = false;
    std::size_t index = 0;
    std::int64_t samplesLeft = 0;
    double phase = 0.0;
    double gain = 0.0;
    std::int64_t rampSamples = 1440;
    double rampStep = 1.0 / 1440.0;
    double smoothedLevel = 0.0;
    double smoothing = 0.001;
};

}  // namespace kv::dsp
