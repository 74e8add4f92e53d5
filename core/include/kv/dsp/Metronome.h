#pragma once

#include <cstdint>

#include "kv/base/AudioBlock.h"
#include "kv/base/Transport.h"

namespace kv::dsp {

/// Clicks on the musical transport: a high click on the first beat of each bar (when
/// accenting), a middle one on the other beats and a low one on the subdivisions, each a
/// 40 ms sine burst fading with an 8 ms time constant. It also sounds the count-in
/// before beat 0. Ticks are numbered from beat 0 (negative ones are the count-in) and
/// each is sounded at most once per pass of the transport.
/// Audio thread only (prepare while the audio is stopped); allocates nothing.
class Metronome {
public:
    /// Given with every block.
    struct Settings {
        float volume = 1.0f;           ///< linear gain of every click
        std::int32_t subdivision = 1;  ///< ticks per beat, used clamped to 1..4
        bool accent = true;            ///< accent the first beat of each bar
        double clickUntil = 1e300;     ///< ticks at or past this beat are counted, not sounded
    };

    enum class Kind : std::uint8_t { accent, beat, subdivision };

    /// The kind of tick `tick` with `subdivision` ticks per beat (below 1 reads as 1) and
    /// `beatsPerBar` beats per bar (below 1 reads as 1).
    static Kind kindOf(std::int64_t tick, std::int32_t subdivision, std::int32_t beatsPerBar,
                       bool accent) noexcept;

    /// Stores the rate (Hz, above 0) and silences the click.
    void prepare(double sampleRate) noexcept;
    /// Ends the sounding click and forgets the last tick, so the next pass of the
    /// transport clicks from its start (an offline render begins afresh).
    void reset() noexcept;
    /// Adds the clicks that fall into this block to every channel of `block`. `on` is
    /// whether the metronome or the drums (which count in) are on; when off, a sounding
    /// click still finishes.
    void process(AudioBlock block, Transport const& transport, Settings const& settings, bool on) noexcept;

    bool isClicking() const noexcept { return remaining > 0; }

private:
    void start(Kind kind, Settings const& settings) noexcept;
    void render(AudioBlock block, std::uint64_t from, std::uint64_t to) noexcept;

    static constexpr std::int64_t noTick = -(std::int64_t{1} << 62);

    double rate = 48000.0;
    std::int64_t lastTick = noTick;
    double lastBeat = 0.0;
    std::int32_t clickLength = 1920;
    std::int32_t remaining = 0;
    float phase = 0.0f;
    float step = 0.0f;
    float amplitude = 0.0f;
    float decay = 0.9973996f;
};

}  // namespace kv::dsp
