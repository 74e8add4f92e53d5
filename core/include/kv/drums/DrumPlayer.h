#pragma once

#include <array>
#include <cstdint>

#include "kv/base/AudioBlock.h"
#include "kv/base/Transport.h"
#include "kv/drums/DrumKit.h"
#include "kv/drums/DrumPattern.h"

namespace kv::drums {

/// Plays a groove on the drum kit in step with the musical transport: finds the bars and
/// steps each block covers, fires every hit on its exact frame, adds fills and landing
/// bars, and lets the kit ring out when it stops. A stop-start while the transport rolls
/// waits for the next bar line; a fresh start of the transport plays at once.
/// Audio thread only (prepare and reset while the audio is stopped); allocates nothing.
class DrumPlayer {
public:
    /// Given by value with every block.
    struct Settings {
        float volume = 1.0f;    ///< master gain, linear
        std::int32_t fill = 4;  ///< the groove's fill is the last of every `fill` bars; 0 never
        std::uint64_t kit = 0;  ///< kit number (3 or more reads as 0)
        std::array<float, drumGroupCount> levels{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};  ///< group gains, linear
    };

    /// Stores the rate (Hz) and silences everything.
    void prepare(double sampleRate) noexcept;
    /// Silences the kit and forgets where the groove stood; the rate stays.
    void reset() noexcept;
    /// Adds the drums into every channel of `block`. `pattern` may be null (no groove:
    /// only tails sound); it must stay valid for the call.
    void process(AudioBlock block, Transport const& transport, DrumPattern const* pattern,
                 Settings const& settings, bool on) noexcept;

    DrumKit const& kit() const noexcept { return drumKit; }

private:
    void clearPlayState() noexcept;

    DrumKit drumKit;
    double rate = 48000.0;
    bool running = false;
    bool wasValid = false;
    double startAt = -1e300;
    std::int64_t landingAfterBar = 0;
    double lastHit = -1e300;
    double lastBeat = 0.0;
};

}  // namespace kv::drums
