#pragma once

#include "kv/base/SpscRing.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace kv::diag {

/// One fixed-size report from the audio thread, which never formats or logs itself.
struct RtEvent {
    enum Kind : std::uint8_t { callbackOverran = 0, callbackLate = 1 };  // others: a generic event
    std::uint8_t kind = 0;
    std::int64_t timeNs = 0;   ///< kv::rt::nowNanoseconds() when it happened
    double measuredMs = 0.0;   ///< how long the callback took, or the time since the one before
    double expectedMs = 0.0;   ///< what it is held against
};

/// The audio thread's event ring: 256 events, owned by the audio-side object and
/// attached to the logger, which drains it. Producer: the audio thread (push). Consumer:
/// whoever holds the logger's lines mutex (pop). A full ring drops the event and counts
/// it, so the producer never waits or allocates.
class RtEvents {
public:
    static constexpr std::uint64_t capacity = 256;

    /// With audio stopped: the next audio thread may be another one (a restarted sound
    /// card) and takes the producer's side afresh.
    void resetProducer() noexcept { ring.forgetProducer(); }

    // Producer (audio thread): wait-free.
    void push(RtEvent const& event) noexcept {
        if (!ring.tryPush(event)) dropped.fetch_add(1, std::memory_order_relaxed);
    }

    // Consumer: the drain thread, or the thread that detaches the ring (its last drain),
    // one after the other under the lines mutex, so the ring's one-consumer check is
    // told that the role may have moved.
    std::optional<RtEvent> pop() noexcept {
        ring.forgetConsumer();
        RtEvent event;
        if (!ring.tryPop(event)) return std::nullopt;
        return event;
    }
    std::uint64_t waiting() const noexcept { return ring.size(); }
    /// Events refused because the ring was full, over the ring's whole life.
    std::uint64_t droppedCount() const noexcept { return dropped.load(std::memory_order_relaxed); }

private:
    detail::SpscRing<RtEvent> ring{capacity};
    alignas(64) std::atomic<std::uint64_t> dropped{0};
};

}  // namespace kv::diag
