/*
 * Remembers started notes by id in a fixed ring with linear search, so the audio thread never
 * allocates.
 */
#include "kv/plugin/NoteIds.h"

namespace kv::host::clap {

void NoteIds::remember(std::int32_t id, std::int16_t port, std::int16_t channel, std::int16_t key) noexcept {
    if (id == -1) return;
    Note const note{id, port, channel, key};
    for (Note& known : notes) {
        if (known.id != id) continue;
        known = note;
        return;
    }
    // Once the ring is full, a new id replaces the one added earliest.
    notes[next] = note;
    next = (next + 1) % capacity;
}

NoteIds::Note const* NoteIds::find(std::int32_t id) const noexcept {
    if (id == -1) return nullptr;
    for (Note const& known : notes)
        if (known.id == id) return &known;
    return nullptr;
}

void NoteIds::clear() noexcept {
    notes.fill(Note{});
    next = 0;
}

}  // namespace kv::host::clap
