// The plug-in core's saved state: the session encoded as the state blob, kept ready for
// a host that may ask from any thread, and restored from a host's bytes.

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"
#include "kv/preset/Migrations.h"
#include "kv/preset/StateBlob.h"

namespace kv::host {

namespace {

/// Whether a host's data may follow the saved state: only when the block ends in the
/// host's marker and is longer than the marker alone.
bool allowsHostTrailer(std::span<std::uint8_t const> bytes) noexcept {
    std::string_view const marker = PluginCore::hostTrailer;
    if (bytes.size() <= marker.size()) return false;
    auto const tail = bytes.last(marker.size());
    return std::equal(
        tail.begin(), tail.end(), marker.begin(), marker.end(),
        [](std::uint8_t byte, char letter) { return byte == static_cast<std::uint8_t>(letter); });
}

}  // namespace

std::thread::id PluginCore::mainThread() {
    static std::thread::id const first = std::this_thread::get_id();
    return first;
}

std::array<float, PluginCore::automationSlots> PluginCore::automationValues() noexcept {
    std::array<float, automationSlots> values{};
    for (std::size_t i = 0; i < automationSlots; ++i)
        values[i] = engine.hostParameters().value(HostParameters::firstSlot + i);
    return values;
}

bool PluginCore::refreshState() {
    // A slot bound to nothing changes no session, yet its value is part of the state.
    std::array<float, automationSlots> const slots = automationValues();
    bool const slotsMoved = slots != savedSlots;
    if (!stateDirty.exchange(false, std::memory_order_acq_rel) && !slotsMoved) return false;
    savedSlots = slots;
    // Encoded outside the lock: a host thread copying the bytes waits only for the swap.
    std::vector<std::uint8_t> fresh = preset::encodeState(engine.session().root(), engine.modules(), savedSlots);
    std::lock_guard lock(stateMutex);
    stateBytes.swap(fresh);
    return true;
}

std::vector<std::uint8_t> PluginCore::saveState() {
    if (std::this_thread::get_id() == mainThread()) {
        // A host that saves right after its own writes gets them: they reach the session
        // now rather than at the next tick.
        engine.controls().writeBackHost();
        refreshState();
    }
    std::lock_guard lock(stateMutex);
    return stateBytes;
}

bool PluginCore::loadState(std::span<std::uint8_t const> bytes) {
    preset::Trailing const trailing =
        allowsHostTrailer(bytes) ? preset::Trailing::allow : preset::Trailing::refuse;
    preset::ReadResult decoded =
        preset::decodeState(bytes, engine.modules(), preset::builtInMigrations(), trailing);
    if (!decoded) {
        if (logger)
            logger->log(diag::Level::error, "host", "could not restore the saved state: " + decoded.error);
        return false;
    }
    if (std::optional<Error> const complaint = engine.load(std::move(decoded.read->document))) {
        if (logger)
            logger->log(diag::Level::error, "host",
                        "could not restore the saved state: " + complaint->message);
        return false;
    }
    // As a host's writes: the audio thread moves what the slots are bound to, and the
    // host hears the values back. A state saved without them leaves the slots as they are.
    std::vector<float> const& slots = decoded.read->automationSlots;
    for (std::size_t i = 0; i < slots.size() && i < automationSlots; ++i)
        engine.hostParameters().write(HostParameters::firstSlot + i, slots[i]);
    stateDirty.store(true, std::memory_order_release);
    refreshState();
    return true;
}

}  // namespace kv::host
