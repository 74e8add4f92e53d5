/*
 * Passes samples from an audio writer to a reader through a fixed ring and a running count, and
 * stores nothing while off.
 */
#include "kv/engine/PitchTap.h"

namespace kv {

PitchTap::PitchTap() : ring(std::make_unique<std::atomic<float>[]>(capacity)) {}

void PitchTap::listen() noexcept {
    if (isOn()) return;
    // Skips samples left from an earlier listening.
    readPosition = written();
    on.store(true, std::memory_order_relaxed);
}

void PitchTap::push(std::span<float const> samples) noexcept {
    if (!isOn()) return;
    std::uint64_t n = count.load(std::memory_order_relaxed);
    for (float const x : samples) ring[n++ % capacity].store(x, std::memory_order_relaxed);
    // Release makes the samples visible before the count that covers them.
    count.store(n, std::memory_order_release);
}

}  // namespace kv
