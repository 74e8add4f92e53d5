// Links: plugin
// A host's event list built from the bytes (kinds, times, keys, channels, velocities,
// note ids and ports, MIDI bytes, parameter ids): the block never holds more than it has
// room for, and every event in it is a whole MIDI message (or a key's choke) inside the
// block.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzTarget.h"
#include "kv/plugin/HostEvents.h"
#include "kv/plugin/Parameters.h"

namespace {

union AnyEvent {
    clap_event_header_t header;
    clap_event_note_t note;
    clap_event_midi_t midi;
    clap_event_param_value_t value;
};

/// One record is 12 bytes: kind, time (2), then what the kind reads.
constexpr std::size_t recordSize = 12;

AnyEvent eventOf(std::uint8_t const* record) {
    static constexpr std::array<std::uint16_t, 7> kinds{CLAP_EVENT_NOTE_ON,  CLAP_EVENT_NOTE_OFF,
                                                        CLAP_EVENT_MIDI,     CLAP_EVENT_PARAM_VALUE,
                                                        CLAP_EVENT_NOTE_END, CLAP_EVENT_TRANSPORT,
                                                        CLAP_EVENT_NOTE_CHOKE};
    AnyEvent event{};
    std::uint16_t const type = kinds[record[0] % kinds.size()];
    std::uint32_t const time = static_cast<std::uint32_t>(record[1]) << 8U | record[2];
    std::uint16_t const space = (record[0] & 0x80U) != 0 ? 1 : CLAP_CORE_EVENT_SPACE_ID;
    if (type == CLAP_EVENT_MIDI) {
        event.midi.header = {sizeof(clap_event_midi_t), time, space, type, 0};
        std::memcpy(event.midi.data, record + 3, 3);
    } else if (type == CLAP_EVENT_PARAM_VALUE) {
        event.value.header = {sizeof(clap_event_param_value_t), time, space, type, 0};
        // Half the ids are real ones, so the writes are reached.
        std::uint32_t raw = 0;
        std::memcpy(&raw, record + 3, 4);
        event.value.param_id = (record[7] & 1U) != 0 ? kv::host::parameters::clapIdOf(raw % 80) : raw;
        std::int32_t scaled = 0;
        std::memcpy(&scaled, record + 8, 4);
        event.value.value = static_cast<double>(scaled) / 1e6;
    } else {
        event.note.header = {sizeof(clap_event_note_t), time, space, type, 0};
        event.note.key = static_cast<std::int16_t>(static_cast<std::int8_t>(record[3]) * 2);
        event.note.channel = static_cast<std::int16_t>(static_cast<std::int8_t>(record[4]));
        std::int32_t scaled = 0;
        std::memcpy(&scaled, record + 5, 4);
        event.note.velocity = static_cast<double>(scaled) / 1e9;
        // Few ids, so that ends by id meet the notes started with them; -1 and -2 mean none.
        event.note.note_id = static_cast<std::int32_t>(record[9] % 8) - 2;
        event.note.port_index = static_cast<std::int16_t>(static_cast<std::int8_t>(record[10]) % 3);
    }
    return event;
}

struct List {
    std::vector<AnyEvent> events;
    clap_input_events_t list{
        this,
        [](clap_input_events_t const* l) {
            return static_cast<std::uint32_t>(static_cast<List const*>(l->ctx)->events.size());
        },
        [](clap_input_events_t const* l, std::uint32_t index) {
            return &static_cast<List const*>(l->ctx)->events[index].header;
        }};
};

}  // namespace

KV_FUZZ_TARGET(plugin_host_events) {
    namespace clap = kv::host::clap;
    if (size < 2) return 0;
    std::uint32_t const frames = static_cast<std::uint32_t>(data[0]) << 4U | data[1];
    List host;
    // Repeating the records reaches past the block's room with a small input.
    std::size_t const records = (size - 2) / recordSize;
    std::size_t const copies = records == 0 ? 0 : (data[0] & 1U) != 0 ? 1100 / records + 1 : 1;
    for (std::size_t copy = 0; copy < copies; ++copy) {
        for (std::size_t index = 0; index < records; ++index)
            host.events.push_back(eventOf(data + 2 + index * recordSize));
    }
    static std::array<kv::MidiEvent, clap::maxBlockEvents> block{};
    std::size_t written = 0;
    clap::ParameterTarget const target{&written, [](void* context, std::size_t slot, float) noexcept {
                                           if (slot >= kv::host::parameters::count) std::abort();
                                           ++*static_cast<std::size_t*>(context);
                                       }};
    std::size_t count = 0;
    clap::NoteIds ids;
    clap::readHostEvents(&host.list, frames, block, count, target, ids);
    if (count > block.size()) std::abort();
    for (std::size_t index = 0; index < count; ++index) {
        kv::MidiEvent const& event = block[index];
        if (event.size < 1 || event.size > 3 || event.status < 0x80 || !event.hasValidData()) std::abort();
        if (event.status == 0xF0 || event.status == 0xF5 || event.status == 0xF7) std::abort();
        // A key's choke is the one message with the undefined status 0xF4.
        if (event.status == kv::MidiEvent::chokeStatus && (event.size != 3 || event.data2 > 15)) std::abort();
        if (event.frameOffset >= std::max<std::uint32_t>(frames, 1)) std::abort();
        if (event.size < 3 && event.data2 != 0) std::abort();
        if (event.size < 2 && event.data1 != 0) std::abort();
    }
    return 0;
}
