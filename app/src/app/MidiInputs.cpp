/*
 * Carries short MIDI messages from the driver's callbacks to a single consumer. Each slot pairs a
 * port with a ring of its own; `receive` packs a message into one 32-bit entry and pushes it, and
 * `take` pops, checks and unpacks the entries. `listen` decides which sources hold a slot, while a
 * separate scanner connection only lists names.
 */
#include "kv/app/MidiInputs.h"

#include <algorithm>

namespace kv::app {

namespace {

/// The length a status byte needs, or 0 for statuses that never pass (system exclusive,
/// its end, and the undefined 0xF4 and 0xF5).
unsigned neededLength(std::uint8_t status) noexcept {
    // A message that starts with a data byte is dropped; no earlier status is remembered for it.
    if (status < 0x80) return 0;
    if (status < 0xC0) return 3;  // note off/on, key pressure, control change
    if (status < 0xE0) return 2;  // program change, channel pressure
    if (status < 0xF0) return 3;  // pitch bend
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        case 0xF6:
            return 1;
        case 0xF0:
        case 0xF4:
        case 0xF5:
        case 0xF7:
            return 0;
        default:
            return 1;  // real-time messages, 0xF8 and up
    }
}

}  // namespace

MidiInputs::MidiInputs(std::unique_ptr<MidiSystem> midi) : system(std::move(midi)) {
    // The rings are made once and outlast every port, because an open port holds a raw pointer to
    // its slot's ring.
    for (Slot& slot : slots) slot.ring = std::make_unique<Ring>(ringCapacity);
    if (system) scanner = system->connect();
}

MidiInputs::~MidiInputs() { listen({}); }

std::vector<std::string> MidiInputs::sources() {
    if (system && (!scanner || scanner->lost())) scanner = system->connect();
    if (!scanner) return {};
    std::vector<std::string> names = scanner->sources();
    std::erase_if(names, [](std::string const& name) { return name.empty(); });
    return names;
}

void MidiInputs::listen(std::vector<std::string> const& names) {
    // Closing comes first so that freed slots can be used below. A lost port is closed even when
    // its name is still wanted, and the second loop then tries to reopen it.
    for (Slot& slot : slots) {
        if (!slot.port) continue;
        bool const kept = std::find(names.begin(), names.end(), slot.name) != names.end();
        if (kept && !slot.port->lost()) continue;
        slot.port.reset();
        slot.name.clear();
    }
    for (std::string const& name : names) {
        // Also catches a name given twice: the second finds the slot the first one just filled.
        bool const open = std::any_of(slots.begin(), slots.end(),
                                      [&](Slot const& slot) { return slot.port && slot.name == name; });
        if (open) continue;
        auto const free = std::find_if(slots.begin(), slots.end(), [](Slot const& slot) { return !slot.port; });
        if (free == slots.end()) break;
        if (!system) return;
        std::unique_ptr<MidiPort> port = system->connect();
        if (!port) continue;
        std::vector<std::string> const present = port->sources();
        // The index must come from this port's own listing, as the scanner's order may differ by
        // now.
        auto const found = std::find(present.begin(), present.end(), name);
        if (found == present.end()) continue;
        // A new port means a new producer thread for this slot's ring.
        free->ring->resetRoles();
        if (!port->open(static_cast<std::size_t>(found - present.begin()), &MidiInputs::receive, free->ring.get()))
            continue;
        free->port = std::move(port);
        free->name = name;
    }
}

std::vector<std::string> MidiInputs::slotNames() const {
    std::vector<std::string> names;
    for (Slot const& slot : slots) names.push_back(slot.port ? slot.name : std::string());
    return names;
}

void MidiInputs::resetConsumer() noexcept {
    for (Slot& slot : slots) slot.ring->resetRoles();
}

// The size goes in the top byte and the message bytes below it, first byte lowest: 90 3C 64
// becomes 0x03643C90.
std::uint32_t MidiInputs::pack(unsigned char const* bytes, std::size_t size) noexcept {
    std::uint32_t entry = static_cast<std::uint32_t>(size) << 24;
    for (std::size_t i = 0; i < size && i < 3; ++i) entry |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return entry;
}

void MidiInputs::receive(unsigned char const* bytes, std::size_t size, void* user) noexcept {
    if (bytes == nullptr || size == 0 || size > 3 || user == nullptr) return;
    static_cast<Ring*>(user)->tryPush(pack(bytes, size));  // a full ring drops the message
}

std::size_t MidiInputs::take(std::span<MidiEvent> out) noexcept {
    std::size_t count = 0;
    for (Slot& slot : slots) {
        std::uint32_t entry = 0;
        // Room is checked before popping, so what does not fit stays in the ring for the next
        // call. Slots are drained in turn, so messages from different sources are not merged by
        // arrival.
        while (count < out.size() && slot.ring->tryPop(entry)) {
            auto const status = static_cast<std::uint8_t>(entry);
            unsigned const length = entry >> 24;
            unsigned const need = neededLength(status);
            if (length == 0 || need == 0 || length < need) continue;
            // A data byte with its top bit set is a status byte: the message is broken.
            if ((need >= 2 && (entry & 0x8000u) != 0) || (need == 3 && (entry & 0x800000u) != 0)) continue;
            MidiEvent& event = out[count++];
            event.frameOffset = 0;
            event.status = status;
            // 0x03643C90 gives status 0x90, data1 60 and data2 100. Bytes beyond the needed length
            // are ignored: C0 05 7F becomes a two-byte event with data2 at 0.
            event.data1 = need >= 2 ? static_cast<std::uint8_t>(entry >> 8) : 0;
            event.data2 = need == 3 ? static_cast<std::uint8_t>(entry >> 16) : 0;
            event.size = static_cast<std::uint8_t>(need);
        }
        if (count == out.size()) break;
    }
    return count;
}

}  // namespace kv::app
