#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>

namespace kv::detail {

/// Fixed-capacity, single-producer, single-consumer ring of trivially copyable values
/// (pointers, small event records). Built on the control thread; afterwards exactly one
/// producer thread calls tryPush and exactly one consumer thread calls tryPop (they may
/// be the same thread). Neither side allocates, locks or waits.
///
/// Indices are running counts that only grow; a value's slot is its index AND mask.
/// The producer alone writes `writeIndex`, the consumer alone writes `readIndex`. Each
/// side keeps a private copy of the other side's index and re-reads the real one only
/// when its copy says full (producer) or empty (consumer), so in the steady state
/// neither side touches the other's cache line. The release store of an index pairs
/// with the acquire load on the other side: a slot written before `writeIndex` moves
/// is visible to the consumer that sees the new index, and a slot is only reused after
/// the consumer's release of `readIndex` says it was read.
///
/// Debug builds check the roles: the first thread to push becomes the producer and the
/// first to pop the consumer, and a push or pop from any other thread fails an assert
/// (constant time, no allocation; release builds carry none of it). Where a side truly
/// moves to another thread (a new audio thread after the old one stopped), the owner
/// calls resetRoles while neither side runs.
template <typename T>
class alignas(64) SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    /// capacity: rounded up to a power of two, at least 1. Control thread; allocates.
    explicit SpscRing(std::uint64_t requestedCapacity)
        : capacity(roundUp(requestedCapacity)), mask(capacity - 1), slots(new T[capacity]()) {}

    SpscRing(SpscRing const&) = delete;  // the indices are shared state; never copied
    SpscRing& operator=(SpscRing const&) = delete;

    // Producer side.
    /// Stores the value, or returns false when the ring is full. Wait-free.
    bool tryPush(T const& value) noexcept {
        assert(claim(producer) && "SpscRing::tryPush from a second producer thread");
        std::uint64_t const w = writeIndex.load(std::memory_order_relaxed);
        if (w - cachedReadIndex == capacity) {
            cachedReadIndex = readIndex.load(std::memory_order_acquire);
            if (w - cachedReadIndex == capacity) return false;
        }
        slots[w & mask] = value;
        writeIndex.store(w + 1, std::memory_order_release);
        return true;
    }

    // Consumer side.
    /// Takes the oldest value, or returns false when the ring is empty. Wait-free.
    bool tryPop(T& value) noexcept {
        assert(claim(consumer) && "SpscRing::tryPop from a second consumer thread");
        std::uint64_t const r = readIndex.load(std::memory_order_relaxed);
        if (r == cachedWriteIndex) {
            cachedWriteIndex = writeIndex.load(std::memory_order_acquire);
            if (r == cachedWriteIndex) return false;
        }
        value = slots[r & mask];
        readIndex.store(r + 1, std::memory_order_release);
        return true;
    }

    // Either side (a snapshot; exact only when the other side is idle).
    std::uint64_t size() const noexcept {
        return writeIndex.load(std::memory_order_acquire) - readIndex.load(std::memory_order_acquire);
    }
    std::uint64_t getCapacity() const noexcept { return capacity; }

    /// Forgets which threads were producer and consumer, so that the next push and pop
    /// choose them again. Only while neither side runs (the hand-over of a side to a new
    /// thread must itself be ordered, e.g. by joining the old thread).
    void resetRoles() noexcept {
#ifndef NDEBUG
        producer.store(std::thread::id{}, std::memory_order_relaxed);
        consumer.store(std::thread::id{}, std::memory_order_relaxed);
#endif
    }
    /// Forgets the producer's thread only, for a producer that is now another thread (a
    /// new audio thread after the old one stopped) while the consumer may go on.
    void forgetProducer() noexcept {
#ifndef NDEBUG
        producer.store(std::thread::id{}, std::memory_order_relaxed);
#endif
    }
    /// Forgets the consumer's thread only, for a consumer side that passes between
    /// threads under a lock of its own (the lock orders each hand-over).
    void forgetConsumer() noexcept {
#ifndef NDEBUG
        consumer.store(std::thread::id{}, std::memory_order_relaxed);
#endif
    }

private:
#ifndef NDEBUG
    /// The first caller takes the role; true when the caller holds it.
    static bool claim(std::atomic<std::thread::id>& role) noexcept {
        std::thread::id const self = std::this_thread::get_id();
        std::thread::id owner{};
        return role.compare_exchange_strong(owner, self, std::memory_order_relaxed) || owner == self;
    }
    std::atomic<std::thread::id> producer{};
    std::atomic<std::thread::id> consumer{};
#endif

    static std::uint64_t roundUp(std::uint64_t n) noexcept {
        std::uint64_t c = 1;
        while (c < n) c <<= 1;
        return c;
    }

    alignas(64) std::atomic<std::uint64_t> readIndex{0};   // consumer writes
    alignas(64) std::uint64_t cachedWriteIndex = 0;        // consumer's copy
    alignas(64) std::atomic<std::uint64_t> writeIndex{0};  // producer writes
    alignas(64) std::uint64_t cachedReadIndex = 0;         // producer's copy
    std::uint64_t capacity;
    std::uint64_t mask;
    std::unique_ptr<T[]> slots;
};

}  // namespace kv::detail
