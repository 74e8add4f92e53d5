/*
 * Plays a recorded take over a block's own sound, with crossfades at every change. play() and
 * stop() queue commands; begin() picks them up on the audio side, and mixInto() does the mixing
 * and advances the fades. A new command first fades out the current take, which is handed back
 * through `lent` before the next one starts. Since begin() waits for that fade, mixInto() must
 * keep being called for a change to go through.
 */
#include "kv/practice/TakePlayer.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr auto relaxedTake = std::memory_order_relaxed;

}  // namespace

TakePlayer::TakePlayer() = default;

// Every take, wherever the audio side had got with it, is still owned by `lent`.
TakePlayer::~TakePlayer() = default;

void TakePlayer::prepare(double rate) noexcept {
    double const r = rate > 0.0 && std::isfinite(rate) ? rate : 48000.0;
    // Prepared with audio stopped: the next audio thread may be another one.
    commands.resetRoles();
    lent.resetRoles();
    // At 48000 Hz the crossfade takes 480 frames, and the fade at a take's own edges 240.
    mix.setLength(static_cast<std::uint64_t>(std::llround(0.01 * r)));
    edgeFade = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(0.005 * r)));
    mix.jumpTo(take != nullptr && !ended ? 1.0f : 0.0f);
}

bool TakePlayer::play(std::unique_ptr<AudioBuffer>&& given, Mode mode, bool loop, std::uint64_t startFrame) {
    // An empty take counts as a stop and stays with the caller. Past this line a take has at least
    // one frame and one channel, which mixInto() relies on.
    if (!given || given->frameCount() == 0 || given->channelCount() == 0) return stop();
    std::uint64_t const start = std::min(startFrame, given->frameCount() - 1);
    Command const command{
        .buffer = lent.keep(std::move(given)), .mode = mode, .loop = loop, .startFrame = start, .id = idCounter + 1};
    if (!commands.tryPush(command)) {
        given = lent.release(command.buffer);  // refused: the caller keeps its take
        return false;
    }
    ++idCounter;
    return true;
}

bool TakePlayer::stop() {
    // A command without a buffer makes begin() fade out and start nothing.
    return commands.tryPush(Command{});
}

TakePlayer::Shown TakePlayer::shown() const noexcept {
    return {.playing = shownPlaying.load(relaxedTake),
            .mode = shownMode.load(relaxedTake),
            .loop = shownLoop.load(relaxedTake),
            .position = shownPosition.load(relaxedTake),
            .length = shownLength.load(relaxedTake),
            .id = shownId.load(relaxedTake)};
}

void TakePlayer::collect() {
    lent.collect();
}

void TakePlayer::publish() noexcept {
    shownPlaying.store(take != nullptr && !ended && mix.target > 0.0f, relaxedTake);
    shownMode.store(takeMode, relaxedTake);
    shownLoop.store(looping, relaxedTake);
    shownPosition.store(take != nullptr ? position : 0, relaxedTake);
    shownLength.store(take != nullptr ? take->frameCount() : 0, relaxedTake);
    shownId.store(currentId, relaxedTake);
}

void TakePlayer::fadeOut() noexcept {
    // begin() comes here in every block of a fade; the check starts the ramp only once.
    if (mix.target != 0.0f) mix.rampTo(0.0f);
}

void TakePlayer::begin() noexcept {
    // One command is held at a time; later ones wait in the ring until this one has been carried
    // out.
    if (!hasPending) hasPending = commands.tryPop(pending);
    if (take != nullptr && (hasPending || ended)) {
        fadeOut();
        if (mix.value() > 0.0f) {
            publish();
            return;
        }
        // Silent now: hand the take back, or keep it (silent) until the ring has room.
        if (!lent.tryGiveBack(take)) {
            publish();
            return;
        }
        take = nullptr;
    }
    if (hasPending && take == nullptr) {
        Command const command = pending;
        pending = {};
        hasPending = false;
        if (command.buffer != nullptr) {
            take = command.buffer;
            takeMode = command.mode;
            looping = command.loop;
            position = fadeInAnchor = command.startFrame;
            currentId = command.id;
            ended = false;
            if (mix.target != 1.0f) mix.rampTo(1.0f);
        }
    }
    publish();
}

void TakePlayer::mixInto(AudioBlock block) noexcept {
    if (take == nullptr || block.frameCount == 0) return;
    std::uint64_t const frames = take->frameCount();
    std::uint64_t const takeChannels = take->channelCount();
    // At most half the take, so the two edge fades cannot overlap: 100 frames give 50. A single
    // frame gives 1, which keeps the divisions below valid.
    auto const edge = static_cast<float>(std::min(std::max<std::uint64_t>(frames, 2) / 2, edgeFade));
    for (std::uint64_t j = 0; j < block.frameCount; ++j) {
        float const g = mix.next();
        if (ended) {
            // The take has run out, so only the block's own sound is left, rising as g falls.
            for (std::uint64_t c = 0; c < block.channelCount; ++c) block.channel(c)[j] *= 1.0f - g;
            continue;
        }
        std::uint64_t const p = position;
        float const fadeIn = std::min(1.0f, static_cast<float>(p - fadeInAnchor) / edge);
        float const fadeOutWeight = static_cast<float>(frames - p) / edge;
        float const w = std::min(fadeOutWeight, fadeIn);
        if (++position == frames) {
            if (looping) {
                // Moving the anchor gives the new pass its own fade-in, and it starts at frame 0
                // even if the first pass began later.
                position = fadeInAnchor = 0;
            } else {
                // The end: the block's own sound comes back over the crossfade.
                ended = true;
                position = frames;
                mix.rampTo(0.0f);
            }
        }
        for (std::uint64_t c = 0; c < block.channelCount; ++c) {
            float& x = block.channel(c)[j];
            if (w > 0.0f) {
                // Block channels beyond the take's last one repeat it, so a mono take reaches all
                // of them.
                float const s = take->channel(std::min(c, takeChannels - 1))[p];
                // Equals x * (1 - g) + s * w * g: the edge fade w shapes the take alone and does
                // not bring the block's sound back.
                x = x + (s * w - x) * g;
            } else {
                x = x * (1.0f - g);
            }
        }
    }
    publish();
}

}  // namespace kv
