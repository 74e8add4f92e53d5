/*
 * Keeps a fixed set of parameter values in atomics and marks changes in two separate bit masks, 64
 * parameters to a word. A write clamps the value and raises its bit in both masks. Each mask is
 * emptied by its own take call, so draining one leaves the other's marks standing.
 */
#include "kv/engine/HostParameters.h"

#include <cmath>

#include "kv/module/ModuleInstance.h"

namespace kv {

void HostParameters::write(std::size_t index, float v) noexcept {
    // NaN is turned away here because both comparisons of the clamp below are false for it and
    // would store it.
    if (index >= count || std::isnan(v)) return;
    values[index].store(v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v), std::memory_order_relaxed);
    std::uint64_t const bit = std::uint64_t{1} << (index % 64);
    // The value is stored before the bits rise, so whoever takes a bit reads it.
    applyMask[index / 64].fetch_or(bit);
    writeBackMask[index / 64].fetch_or(bit);
}

float HostParameters::value(std::size_t index) const noexcept {
    return index < count ? values[index].load(std::memory_order_relaxed) : 0.0f;
}

std::array<std::uint64_t, 2> HostParameters::takeApplied() noexcept {
    return {applyMask[0].exchange(0), applyMask[1].exchange(0)};
}

// Raises no bit, so a shown value is not reported back as a change.
void HostParameters::show(std::size_t index, float v) noexcept {
    if (index < count) values[index].store(v, std::memory_order_relaxed);
}

std::array<std::uint64_t, 2> HostParameters::takeWrittenBack() noexcept {
    return {writeBackMask[0].exchange(0), writeBackMask[1].exchange(0)};
}

bool HostParameters::isWriteBackPending(std::size_t index) const noexcept {
    return index < count && (writeBackMask[index / 64].load() >> (index % 64) & 1u) != 0;
}

void HostParameters::publish(std::unique_ptr<Map> map) {
    // Read before the move, which leaves `map` null.
    latest = map.get();
    handover.publish(std::move(map));
}

}  // namespace kv
