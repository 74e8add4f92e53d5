#include "kv/engine/RecordTap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

namespace kv {

namespace {

/// Writes `frames` samples (silence when `from` is null) at ring positions
/// (at + j) mod capacity. Only the last `capacity` of them can survive, so the rest are
/// skipped; what is left lands in at most two straight runs.
void writeWrapped(float* channel, std::uint64_t capacity, std::uint64_t at, float const* from,
                  std::uint64_t frames) noexcept {
    if (capacity == 0 || frames == 0) return;
    if (frames > capacity) {
        std::uint64_t const skipped = frames - capacity;
        if (from != nullptr) from += skipped;
        at += skipped;
        frames = capacity;
    }
    std::uint64_t const start = at % capacity;
    std::uint64_t const first = std::min(frames, capacity - start);
    auto const put = [&](float* to, std::uint64_t offset, std::uint64_t n) {
        if (from != nullptr)
            std::memcpy(to, from + offset, n * sizeof(float));
        else
            std::fill_n(to, n, 0.0f);
    };
    put(channel + start, 0, first);
    if (frames > first) put(channel, first, frames - first);
}

}  // namespace

RecordTap::RecordTap() = default;

RecordTap::~RecordTap() {
    // The hand-over frees every ring it still owns, including any the audio thread could
    // not return; `writing` and `reading` only borrowed them.
}

std::unique_ptr<RecordTap::Ring> RecordTap::makeRing(std::uint64_t frames) {
    auto ring = std::make_unique<Ring>();
    ring->capacity = frames;
    ring->channels.setSize(4, frames);
    return ring;
}

std::uint64_t RecordTap::capacityFor(double wanted) const noexcept {
    if (!(wanted > 0.0)) return 0;
    double const frames = std::trunc(sampleRate * wanted);
    if (!(frames > 0.0)) return 1;
    // Kept within range so that the conversion is defined; a length this large then
    // fails as the allocation it is.
    constexpr double most = 4611686018427387904.0;  // 2^62
    return static_cast<std::uint64_t>(std::min(frames, most)) + 1;
}

void RecordTap::prepare(double rate, std::uint64_t inputChannels, std::uint64_t largestPiece) {
    std::lock_guard const lock(mutex);
    sampleRate = rate;
    inputsTaken = std::min<std::uint64_t>(inputChannels, 2);
    largestPieceFrames = largestPiece;
    std::uint64_t const wanted = capacityFor(seconds);
    if (wanted != capacity || writing == nullptr) {
        capacity = wanted;
        handover.publish(makeRing(wanted));
    }
    // The audio thread is stopped, so this side may stand in for it and take the newest
    // ring now. Two rounds, because a publish left pending behind a full forward ring
    // only enters it at the first collect. The rings replaced are held back until the
    // readers have moved to the new one, then returned and freed.
    handover.resetRoles();
    std::array<Ring*, 2> replaced{};
    for (Ring*& previous : replaced) {
        bool changed = false;
        handover.take(&changed, &previous);
        handover.collect();
    }
    // Every prepare restarts the recording, even on the same ring.
    install(handover.take());
    for (Ring* const previous : replaced) handover.giveBack(previous);
    handover.collect();
    handover.resetRoles();
    inputFrames = 0;
    prepared = true;
}

void RecordTap::enable(double wanted) {
    std::lock_guard const lock(mutex);
    seconds = std::isfinite(wanted) ? std::max(0.0, wanted) : 0.0;
    if (!prepared) return;
    std::uint64_t const frames = capacityFor(seconds);
    if (frames == capacity) return;
    capacity = frames;
    handover.publish(makeRing(frames));  // collects first: a ring just handed back is freed now
}

void RecordTap::collect() {
    std::lock_guard const lock(mutex);
    handover.collect();
}

bool RecordTap::tryCollect() {
    std::unique_lock const lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    handover.collect();
    return true;
}

std::uint64_t RecordTap::ringsHeld() const {
    std::lock_guard const lock(mutex);
    return handover.ownedCount();
}

RecordTap::View RecordTap::view() const noexcept {
    for (;;) {
        std::uint64_t const before = sequence.load(std::memory_order_acquire);
        if (before % 2 == 0) {
            View seen{reading.load(std::memory_order_acquire), position.load(std::memory_order_acquire),
                      generationCount.load(std::memory_order_acquire)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before) return seen;
        }
        // An install is a few stores long; let it finish.
        std::this_thread::yield();
    }
}

void RecordTap::install(Ring* ring) noexcept {
    std::uint64_t const s = sequence.load(std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    writing = ring;
    reading.store(ring, std::memory_order_relaxed);
    position.store(0, std::memory_order_relaxed);
    generationCount.fetch_add(1, std::memory_order_relaxed);
    sequence.store(s + 2, std::memory_order_release);
}

void RecordTap::pushInput(ConstAudioBlock block) noexcept {
    bool changed = false;
    Ring* const newest = handover.take(&changed);
    if (changed && newest != writing) install(newest);
    inputFrames = block.frameCount;
    if (writing == nullptr || writing->capacity == 0) return;
    std::uint64_t const ringFrames = writing->capacity;
    std::uint64_t const at = position.load(std::memory_order_relaxed);
    for (std::uint64_t side = 0; side < 2; ++side) {
        bool const present = side < inputsTaken && side < block.channelCount;
        writeWrapped(writing->channels.channel(dryLeft + side), ringFrames, at,
                     present ? block.channel(side) : nullptr, block.frameCount);
    }
}

void RecordTap::pushProcessed(ConstAudioBlock block) noexcept {
    std::uint64_t const covered = std::exchange(inputFrames, 0);
    if (writing == nullptr || writing->capacity == 0) return;
    std::uint64_t const ringFrames = writing->capacity;
    std::uint64_t const at = position.load(std::memory_order_relaxed);
    std::uint64_t const frames = block.frameCount;
    for (std::uint64_t side = 0; side < 2; ++side) {
        float const* from = nullptr;
        if (block.channelCount > 0) from = block.channel(std::min(side, block.channelCount - 1));
        writeWrapped(writing->channels.channel(processedLeft + side), ringFrames, at, from, frames);
        if (covered < frames)
            writeWrapped(writing->channels.channel(dryLeft + side), ringFrames, at + covered, nullptr,
                         frames - covered);
    }
    // Release: a reader that sees the new position also sees the samples below it.
    position.store(at + frames, std::memory_order_release);
}

}  // namespace kv
