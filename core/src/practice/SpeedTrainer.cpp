/*
 * Raises or lowers a practice tempo bar by bar, or holds the ramp for the backing player to use.
 * set() publishes settings under a sequence counter, and beginBlock() takes them over without
 * waiting. run() then finds the bar lines, steps the ramp on them and cuts the block there, so
 * that a new tempo starts on a bar. endBlock() copies the state to the atomics that shown() reads.
 */
#include "kv/practice/SpeedTrainer.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr double beatSlack = 1e-9;

}  // namespace

void SpeedTrainer::set(Settings const& settings) noexcept {
    // The counter is odd while fields are being written. It is loaded and stored in separate
    // steps, so there may be only one writer at a time.
    std::uint32_t const before = sequence.load(relaxed);
    sequence.store(before + 1, relaxed);
    // Orders the odd counter before the fields: a reader that sees any new field also
    // sees the counter move when it checks again.
    std::atomic_thread_fence(std::memory_order_release);
    published.on.store(settings.on, relaxed);
    published.drive.store(settings.drive, relaxed);
    published.start.store(settings.start, relaxed);
    published.target.store(settings.target, relaxed);
    published.step.store(settings.step, relaxed);
    published.every.store(settings.every, relaxed);
    published.climb.store(settings.climb, relaxed);
    published.back.store(settings.back, relaxed);
    sequence.store(before + 2, std::memory_order_release);
}

SpeedTrainer::Shown SpeedTrainer::shown() const noexcept {
    return {shownStatus.load(relaxed), shownValue.load(relaxed), shownUntilNext.load(relaxed),
            shownSteps.load(relaxed)};
}

bool SpeedTrainer::takeSettings() noexcept {
    std::uint32_t const seen = sequence.load(std::memory_order_acquire);
    // Nothing new, or a write in progress. Returning instead of spinning keeps the caller from
    // waiting on the writer.
    if (seen == taken || (seen & 1u) != 0) return false;
    incoming.on = published.on.load(relaxed);
    incoming.drive = published.drive.load(relaxed);
    incoming.start = published.start.load(relaxed);
    incoming.target = published.target.load(relaxed);
    incoming.step = published.step.load(relaxed);
    incoming.every = published.every.load(relaxed);
    incoming.climb = published.climb.load(relaxed);
    incoming.back = published.back.load(relaxed);
    // Orders the field loads before the second look at the counter.
    std::atomic_thread_fence(std::memory_order_acquire);
    // `incoming` may now mix old and new fields, so it may be used only after a true result;
    // `taken` stays behind, which causes the retry.
    if (sequence.load(relaxed) != seen) return false;  // torn: the next block tries again
    taken = seen;
    return true;
}

void SpeedTrainer::restartRamp() noexcept {
    ramp.start = applied.start;
    ramp.target = applied.target;
    // The direction comes from start and target, so the sign of the step is dropped.
    ramp.step = std::abs(applied.step);
    ramp.every = applied.every < 2 ? 1 : applied.every;
    ramp.climb = applied.climb;
    ramp.back = std::clamp(applied.back, 1, 16);
    ramp.current = applied.start;
    ramp.count = 0;
    ramp.steps = 0;
    // Makes run() find its bar lines anew, so the bar already under way is not counted.
    grid.valid = false;
}

void SpeedTrainer::beginBlock(bool hostTransport) noexcept {
    hosted = hostTransport;
    if (takeSettings()) {
        if (!incoming.on) {
            active = false;
            applied = incoming;
        } else {
            // Re-published equal settings (an unrelated transport edit) keep the ramp.
            bool const changed = !active || incoming.drive != applied.drive ||
                                 incoming.start != applied.start || incoming.target != applied.target ||
                                 incoming.step != applied.step || incoming.every != applied.every ||
                                 incoming.climb != applied.climb || incoming.back != applied.back;
            active = true;
            applied = incoming;
            if (changed) restartRamp();
        }
    }
    if (active) {
        drivesTempo = applied.drive == 0;
        drivesBacking = applied.drive == 1;
        if (drivesTempo && hosted) status = Status::hostTempo;
    } else {
        drivesTempo = drivesBacking = false;
        status = Status::off;
    }
}

std::uint64_t SpeedTrainer::run(MusicClock& clock, std::uint64_t frames, double sampleRate) noexcept {
    if (!drivesTempo || !(sampleRate > 0.0) || hosted) {
        // Zero means no override; without this store the last ramp tempo would outlive the
        // trainer.
        clock.tempoOverride.store(0.0, relaxed);
        return frames;
    }
    clock.tempoOverride.store(ramp.current, relaxed);
    double const tempo = ramp.current > 0.0 ? ramp.current : clock.tempo.load(relaxed);
    std::int32_t const numerator = clock.numerator.load(relaxed);
    std::int32_t const denominator = clock.denominator.load(relaxed);
    if (!clock.running.load(relaxed) || !(tempo > 0.0) || denominator < 1) {
        status = Status::waitingForTransport;
        // The ramp keeps its value and count through a stop; only the bar grid is found again.
        grid.valid = false;
        return frames;
    }
    status = Status::running;
    double const barBeats = 4.0 * numerator / denominator;
    // Where the clock's next span begins: from its count-in when it has yet to start
    // (the engine's clock starts itself there), else where its last span ended.
    double const position = clock.started.load(relaxed)
                                ? clock.nextBeat.load(relaxed)
                                : -static_cast<double>(clock.countInBars.load(relaxed)) * barBeats;

    // A new metre or a jump backwards makes the old bar number meaningless.
    if (!grid.valid || barBeats != grid.barBeats || position < grid.lastSeen) {
        grid.barBeats = barBeats;
        // The first bar line at or after the position: in 4/4, beat 6 gives bar 2, at beat 8. The
        // slack keeps a position a hair past a line on that line, and the lower bound of 0 leaves
        // count-in bars uncounted.
        grid.nextBar =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(position / barBeats - beatSlack)));
        grid.valid = true;
        grid.armed = false;
    }
    grid.lastSeen = position;

    while (position + beatSlack >= static_cast<double>(grid.nextBar) * barBeats) {
        // The first bar line after a (re)start begins a counted bar and is not counted.
        if (!grid.armed)
            grid.armed = true;
        else if (ramp.countOne())
            clock.tempoOverride.store(ramp.current, relaxed);
        ++grid.nextBar;
    }

    // A step above may have changed the tempo the next span plays at.
    double const beatsPerFrame = (ramp.current > 0.0 ? ramp.current : tempo) / 60.0 / sampleRate;
    // Rounded up so the span reaches the bar line: at 120 BPM and 48000 Hz, 4 beats are 96000
    // frames.
    double const toBar =
        std::ceil((static_cast<double>(grid.nextBar) * barBeats - position) / beatsPerFrame - beatSlack);
    // At least one frame, so that a caller looping over the block moves forward.
    if (toBar < static_cast<double>(frames)) return static_cast<std::uint64_t>(std::max(1.0, toBar));
    return frames;
}

void SpeedTrainer::endBlock(bool backingLoopValid) noexcept {
    if (drivesBacking) status = backingLoopValid ? Status::running : Status::waitingForLoop;
    shownStatus.store(static_cast<std::uint8_t>(status), relaxed);
    shownValue.store(active ? ramp.current : 0.0, relaxed);
    shownUntilNext.store(active && ramp.isMoving() ? ramp.every - ramp.count : 0, relaxed);
    shownSteps.store(static_cast<std::uint32_t>(ramp.steps), relaxed);
}

}  // namespace kv
