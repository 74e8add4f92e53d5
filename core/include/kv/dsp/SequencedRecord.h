#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kv::dsp {

/// A small settings record that one control thread publishes and one audio thread reads
/// without locks, under a 32-bit sequence counter that is odd while a write runs. The
/// record lives as relaxed atomic 32-bit words; the writer makes the counter odd, fences
/// (release), writes the words and stores the even counter with release; the reader loads
/// the counter (acquire), copies the words, fences (acquire) and gives up when the
/// counter was odd or has moved, keeping what it had. So a record is never read torn.
template <typename T>
class SequencedRecord {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr std::size_t words = (sizeof(T) + 3) / 4;

public:
    // Writer (one thread).

    void publish(T const& value) noexcept {
        std::array<std::uint32_t, words> bits{};
        std::memcpy(bits.data(), &value, sizeof(T));
        std::uint32_t const before = counter.load(std::memory_order_relaxed);
        counter.store(before + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < words; ++i) stored[i].store(bits[i], std::memory_order_relaxed);
        counter.store(before + 2, std::memory_order_release);
    }

    // Reader (one thread).

    /// The counter now (acquire); a reader compares it with the one it last took.
    std::uint32_t sequence() const noexcept { return counter.load(std::memory_order_acquire); }

    /// Copies the record into `value` and gives the counter it belongs to; false (and
    /// `value` untouched) when a write ran meanwhile.
    bool read(T& value, std::uint32_t& taken) const noexcept {
        std::uint32_t const seen = counter.load(std::memory_order_acquire);
        if ((seen & 1u) != 0) return false;
        std::array<std::uint32_t, words> bits{};
        for (std::size_t i = 0; i < words; ++i) bits[i] = stored[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (counter.load(std::memory_order_relaxed) != seen) return false;
        std::memcpy(static_cast<void*>(&value), bits.data(), sizeof(T));
        taken = seen;
        return true;
    }

private:
    std::atomic<std::uint32_t> counter{0};
    std::array<std::atomic<std::uint32_t>, words> stored{};
};

}  // namespace kv::dsp
