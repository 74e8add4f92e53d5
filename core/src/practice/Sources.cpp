/*
 * Puts the practice players and the speed trainer behind one interface, passing calls on and
 * converting settings to each player's own form. In a block, beginTrainerBlock() takes new trainer
 * settings, runTrainer() says how many frames may play before the next bar line, and
 * endTrainerBlock() publishes the outcome. beginPiece() has to come before mixTake(), since that
 * is where a queued take is picked up.
 */
#include "kv/practice/Sources.h"

namespace kv::practice {

void Sources::prepare(double sampleRate, std::uint64_t) {
    metronome.prepare(sampleRate);
    drumPlayer.prepare(sampleRate);
    backingPlayer.prepare(sampleRate);
    takePlayer.prepare(sampleRate);
    dronePlayer.prepare(sampleRate);
    notePlayer.prepare(sampleRate);
}

void Sources::collect() {
    backingPlayer.collect();
    takePlayer.collect();
}

// Only the metronome and the drums are reset; the backing, take, drone and note players carry on.
void Sources::restart() {
    metronome.reset();
    drumPlayer.reset();
}

void Sources::setTrainer(SpeedTrainerSettings const& settings) {
    speedTrainer.set({.on = settings.on,
                      .drive = static_cast<std::uint8_t>(settings.speedMode ? 1 : 0),
                      .start = settings.start,
                      .target = settings.target,
                      .step = settings.step,
                      .every = settings.every,
                      .climb = settings.climb,
                      .back = settings.back});
}

void Sources::beginTrainerBlock(bool hostTransport) noexcept {
    speedTrainer.beginBlock(hostTransport);
}

std::uint64_t Sources::runTrainer(MusicClock& clock, std::uint64_t frames, double sampleRate) noexcept {
    return speedTrainer.run(clock, frames, sampleRate);
}

void Sources::endTrainerBlock() noexcept {
    speedTrainer.endBlock(backingPlayer.isPlaying() && backingPlayer.loopValid());
}

void Sources::beginPiece() noexcept {
    takePlayer.begin();
}

PracticeSources::TakeRoute Sources::takeRoute() const noexcept {
    // Asked first because the take player does not clear its mode when it hands a take back.
    if (!takePlayer.hasTake()) return TakeRoute::none;
    return takePlayer.mode() == TakePlayer::Mode::Input ? TakeRoute::input : TakeRoute::output;
}

void Sources::mixTake(AudioBlock block) noexcept {
    takePlayer.mixInto(block);
}

void Sources::addClick(AudioBlock out, Transport const& transport, Click const& click) noexcept {
    metronome.process(out, transport,
                      {.volume = click.volume,
                       .subdivision = click.subdivision,
                       .accent = click.accent,
                       .clickUntil = click.limitBeats},
                      click.enabled);
}

void Sources::addDrums(AudioBlock out, Transport const& transport, drums::DrumPattern const* pattern,
                       DrumSettings const& settings, bool on) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    // Loaded once here so the whole call uses one set of values. The loads are independent, so two
    // settings changed together may arrive in different blocks.
    drums::DrumPlayer::Settings taken{.volume = settings.volume.load(relaxed),
                                      .fill = settings.fill.load(relaxed),
                                      .kit = settings.kit.load(relaxed)};
    for (std::size_t group = 0; group < taken.levels.size(); ++group)
        taken.levels[group] = settings.levels[group].load(relaxed);
    drumPlayer.process(out, transport, pattern, taken, on);
}

void Sources::addBacking(AudioBlock out, Transport const& transport) noexcept {
    // SpeedTrainer::run() does not step the ramp under the backing drive, so the ladder is handed
    // to the player here.
    backingPlayer.process(out, transport, speedTrainer.backingLadder());
}

void Sources::addDrone(AudioBlock out) noexcept {
    dronePlayer.process(out);
}

void Sources::addNotes(AudioBlock out) noexcept {
    notePlayer.process(out);
}

}  // namespace kv::practice
