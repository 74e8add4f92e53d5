#pragma once

#include <clap/events.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kv/base/MidiEvent.h"
#include "kv/base/Transport.h"
#include "kv/plugin/NoteIds.h"

/// What a CLAP host hands the plug-in with each block, in the engine's terms. Allocation-free
/// and exception-free: the audio thread calls both.
namespace kv::host::clap {

/// The most notes and MIDI messages one block carries; later ones are dropped.
inline constexpr std::size_t maxBlockEvents = 1024;

/// Where the parameter values among a host's events go: a plain function and its context,
/// so that nothing is allocated to reach the plug-in's core.
struct ParameterTarget {
    void* context = nullptr;
    void (*write)(void* context, std::size_t slot, float value) noexcept = nullptr;
};

/// Reads a host's event list in order. Parameter values with a known id go to `target`;
/// notes and MIDI messages become `kv::MidiEvent`s at the block's frames (a late time is
/// placed on the last frame; in a block of no frames all are at frame 0), written to
/// `events` from `count` on, which grows with each. Each note on with an id is
/// remembered in `ids`. A note off or choke with a note id ends the note started with
/// that id, and nothing when no note was or when its key, channel or port (where not -1)
/// differ; without an id, key -1 or channel -1 end the notes of every key or channel:
/// note offs per channel, or all notes off (CC 123) for every key. A choke stops its
/// voices within a few milliseconds instead of their release: a key's choke
/// (`MidiEvent::chokeStatus`) per channel, or all sound off (CC 120) for every key.
/// Other keys outside 0..127, MIDI without a status byte, the system exclusive and
/// undefined system bytes, events of other spaces and kinds, and whatever comes once
/// `events` is full are skipped. A null list reads as empty.
void readHostEvents(clap_input_events_t const* in, std::uint32_t frames,
                    std::span<MidiEvent, maxBlockEvents> events, std::size_t& count, ParameterTarget target,
                    NoteIds& ids) noexcept;

/// The events in a host's list; 0 for a null list.
std::uint32_t eventCount(clap_input_events_t const* in) noexcept;
/// The time of a parameter value of the core event space; none for any other event.
std::optional<std::uint32_t> parameterTime(clap_event_header_t const* header) noexcept;
/// One event of a host's list, read as `readHostEvents` reads each (a null one is skipped).
void readHostEvent(clap_event_header_t const* header, std::uint32_t frames,
                   std::span<MidiEvent, maxBlockEvents> events, std::size_t& count, ParameterTarget target,
                   NoteIds& ids) noexcept;

/// The engine's clock for a host's transport: what the host leaves out is 120 BPM, 4/4 and
/// position 0; the seconds position becomes frames at `rate`.
Transport transportOf(clap_event_transport_t const& transport, double rate) noexcept;

}  // namespace kv::host::clap
