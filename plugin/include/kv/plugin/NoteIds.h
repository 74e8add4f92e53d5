#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/// The notes a CLAP host started with an id, so that a note off or choke that names the
/// note by its id alone (key and channel -1) ends that note and no other. Fixed room,
/// allocation-free: the audio thread keeps one per instance.
namespace kv::host::clap {

class NoteIds {
public:
    /// Ids remembered at once; past that each new one takes the oldest one's place.
    static constexpr std::size_t capacity = 256;

    /// Where a note plays: the host's port, channel (0..15) and key (0..127).
    struct Note {
        std::int32_t id = -1;
        std::int16_t port = -1;
        std::int16_t channel = -1;
        std::int16_t key = -1;
    };

    // Audio thread (or the host's flush): no allocation, no locks.

    /// A note on: `id` -1 (none) is not remembered; an id seen before now names this note.
    void remember(std::int32_t id, std::int16_t port, std::int16_t channel, std::int16_t key) noexcept;
    /// The note started with `id`; null for -1 and for ids not (or no longer) known.
    Note const* find(std::int32_t id) const noexcept;
    /// Forgets every id (a reset, an activation).
    void clear() noexcept;

private:
    std::array<Note, capacity> notes{};
    std::size_t next = 0;  ///< the slot the next new id takes
};

}  // namespace kv::host::clap
