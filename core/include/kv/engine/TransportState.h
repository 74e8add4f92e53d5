#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kv {

/// The engine's transport and the settings of its tempo-bound players, as the session's
/// "transport" section sets them. Written on the control thread, read by the audio
/// thread at each piece: every field is a single word stored and loaded as a relaxed
/// atomic, so a piece may see part of one update and part of the one before.

/// The engine's own musical clock: tempo, time signature, and whether it runs (the
/// metronome or the drums are on), with the count-in that a start plays first.
struct MusicClock {
    std::atomic<double> tempo{120.0};  ///< beats per minute
    std::atomic<std::int32_t> numerator{4};
    std::atomic<std::int32_t> denominator{4};
    std::atomic<bool> running{false};
    std::atomic<std::int32_t> countInBars{0};
    /// Beats per minute the speed trainer plays at in place of `tempo`; 0 or less: none.
    /// Written by the trainer on the audio thread.
    std::atomic<double> tempoOverride{0.0};
    /// Published by the engine's clock after each span, for the trainer's bar grid:
    /// whether it has started (counted in), and the beat where its next span begins.
    std::atomic<bool> started{false};
    std::atomic<double> nextBeat{0.0};
};

struct MetronomeSettings {
    std::atomic<bool> on{false};
    std::atomic<float> volume{0.25118864f};    ///< linear gain; −12 dB
    std::atomic<std::int32_t> subdivision{1};  ///< 1..4
    std::atomic<bool> accent{true};
};

struct DrumSettings {
    std::atomic<bool> on{false};
    std::atomic<float> volume{0.25118864f};  ///< linear gain; −12 dB
    std::atomic<std::int32_t> fill{4};       ///< 0..16
    std::atomic<std::uint64_t> kit{0};       ///< 0 default, 1 room, 2 warm
    /// Linear gains of the groups kick, snare, hats, toms and cymbals.
    std::array<std::atomic<float>, 5> levels{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
};

/// The transport of the last block processed, for display.
struct ShownTransport {
    double tempo = 120.0;
    double beatPosition = 0.0;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
    bool playing = false;
};

}  // namespace kv
