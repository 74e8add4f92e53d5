/*
 * Gives each block of audio its musical position. For each block, next reads tempo, meter and the
 * running switch from the shared MusicClock, returns the transport at the block's first frame and
 * moves the private state on by the block's length. publish copies the next beat and the started
 * flag back into the clock after each such step and after a reset. show and shown form a separate
 * path: they store a transport in atomics and read it back for display.
 */
#include "kv/engine/EngineClock.h"

#include <algorithm>

namespace kv {

void EngineClock::reset(MusicClock& clock) noexcept {
    state = {};
    publish(clock);
}

void EngineClock::publish(MusicClock& clock) const noexcept {
    clock.nextBeat.store(state.nextBeat, std::memory_order_relaxed);
    clock.started.store(state.started, std::memory_order_relaxed);
}

Transport EngineClock::next(MusicClock& clock, double sampleRate, std::uint64_t frames) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    double const rate = sampleRate;
    double const trainerTempo = clock.tempoOverride.load(relaxed);
    // An override above zero wins over the clock's own tempo; zero or less means there is none.
    double const tempo = trainerTempo > 0.0 ? trainerTempo : clock.tempo.load(relaxed);
    std::int32_t const numerator = clock.numerator.load(relaxed);
    std::int32_t const denominator = clock.denominator.load(relaxed);
    Transport transport;
    transport.tempoBpm = tempo;
    transport.numerator = static_cast<std::uint32_t>(numerator);
    transport.denominator = static_cast<std::uint32_t>(denominator);
    // Written as negated comparisons so that NaN counts as stopped too. Clearing the state here
    // makes the next start count in again.
    if (!clock.running.load(relaxed) || !(rate > 0.0) || !(tempo > 0.0)) {
        state.started = false;
        state.nextBeat = 0.0;
        state.nextSample = 0;
        publish(clock);
        return transport;
    }
    double startBeat = state.nextBeat;
    std::int64_t startSample = state.nextSample;
    if (!state.started) {
        // A start counts in from before beat 0, so the first bar lands on it.
        startBeat = -static_cast<double>(clock.countInBars.load(relaxed)) *
                    (numerator * 4.0 / std::max(1, denominator));
        // Beats become samples by way of seconds. One bar of 4/4 at 120 BPM and 48000 Hz starts at
        // beat -4, which is 60 * -4 / 120 * 48000 = -96000 samples.
        startSample = static_cast<std::int64_t>(60.0 * startBeat / tempo * rate);
        state.anchorBeat = startBeat;
        state.anchorSample = startSample;
        state.anchorTempo = tempo;
    }
    state.started = true;
    transport.playing = true;
    transport.beatPosition = startBeat;
    transport.samplePosition = startSample;
    // A new tempo holds from this block on. Moving the anchor to the block's start keeps the beat
    // continuous; otherwise the new tempo would be applied to the time already played.
    if (tempo != state.anchorTempo) {
        state.anchorBeat = startBeat;
        state.anchorSample = startSample;
        state.anchorTempo = tempo;
    }
    // Positions always count from the anchor, so rounding never accumulates.
    state.nextSample = startSample + static_cast<std::int64_t>(frames);
    // At 120 BPM and 48000 Hz, 480 samples past the anchor add 480 / 48000 * 120 / 60 = 0.02
    // beats.
    state.nextBeat =
        state.anchorBeat + static_cast<double>(state.nextSample - state.anchorSample) / rate * tempo / 60.0;
    publish(clock);
    return transport;
}

void EngineClock::show(Transport const& transport) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    shownTempo.store(transport.tempoBpm, relaxed);
    shownBeat.store(transport.beatPosition, relaxed);
    shownNumerator.store(static_cast<std::int32_t>(transport.numerator), relaxed);
    shownDenominator.store(static_cast<std::int32_t>(transport.denominator), relaxed);
    shownPlaying.store(transport.playing, relaxed);
}

// The fields are loaded one by one with relaxed order, so a reading taken during show may mix old
// and new fields.
ShownTransport EngineClock::shown() const noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    return {shownTempo.load(relaxed), shownBeat.load(relaxed), shownNumerator.load(relaxed),
            shownDenominator.load(relaxed), shownPlaying.load(relaxed)};
}

}  // namespace kv
