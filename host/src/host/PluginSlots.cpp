// The host parameter slots of the plug-in core: host writes, values and names travelling
// back to the host, without echoing the host's own writes.

#include <cmath>
#include <string>

#include "kv/host/PluginCore.h"

namespace kv::host {

void PluginCore::writeParameter(std::size_t index, float value) noexcept {
    if (index >= slotCount) return;
    // The host's own value, exactly as written, so the tick does not echo it; a clamped
    // or ignored write then differs from the engine's value and goes back once.
    hostValues[index].store(value, std::memory_order_relaxed);
    if (std::isnan(value)) return;
    engine.hostParameters().write(index, value);
}

float PluginCore::parameterValue(std::size_t index) noexcept {
    if (index >= slotCount) return 0.0f;
    return engine.hostParameters().value(index);
}

bool PluginCore::takeOutgoing(std::size_t index, float& value) noexcept {
    if (index >= slotCount) return false;
    if (!outgoing[index].exchange(false, std::memory_order_acq_rel)) return false;
    value = hostValues[index].load(std::memory_order_relaxed);
    return true;
}

std::string PluginCore::parameterName(std::size_t index) const {
    if (index >= slotCount) return {};
    return hostNames[index];
}

bool PluginCore::pullValues() noexcept {
    bool moved = false;
    for (std::size_t i = 0; i < slotCount; ++i) {
        float const now = engine.hostParameters().value(i);
        // Written as a negated equality so that a NaN on either side counts as a change.
        if (!(now == hostValues[i].load(std::memory_order_relaxed))) {
            hostValues[i].store(now, std::memory_order_relaxed);
            outgoing[i].store(true, std::memory_order_release);
            moved = true;
        }
    }
    return moved;
}

PluginCore::NamesStamp PluginCore::namesStamp() noexcept {
    return {engine.session().revision(), engine.rebuilds(), engine.packReloadCount()};
}

bool PluginCore::pullNames() {
    NamesStamp const stamp = namesStamp();
    if (stamp == namesGeneration) return false;
    namesGeneration = stamp;
    bool changed = false;
    for (std::size_t i = 0; i < slotCount; ++i) {
        std::string fresh = engine.hostName(i);
        if (fresh == hostNames[i]) continue;
        hostNames[i] = std::move(fresh);
        changed = true;
    }
    return changed;
}

}  // namespace kv::host
