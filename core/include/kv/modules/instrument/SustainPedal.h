#pragma once

#include <cstdint>

namespace kv::modules {

/// Why a sounding note is still wanted: its key is down (`held`), or the sustain pedal
/// keeps it after its key came up (`sustained`). Neither means the note is released. One
/// per voice (or string) of an instrument; plain data of its audio thread.
struct NoteHold {
    bool held = false;
    bool sustained = false;
};

/// The sustain pedal (MIDI controller 64) and the key rules every instrument plays by, as
/// a player expects them:
/// - a value of 64 or more is down, below 64 up;
/// - a key that comes up while the pedal is down leaves its note sounding, sustained;
///   with the pedal up the note releases;
/// - the pedal coming up releases every sustained note; notes whose keys are still down
///   play on;
/// - a key pressed again on a note that still sounds (sustained or releasing) strikes it
///   anew, held by its key again, so the pedal coming up later does not cut it;
/// - All Notes Off releases every note, sustained ones too (it is the panic message),
///   and leaves the pedal as it is.
/// What "release" and "strike anew" sound like is each instrument's own. Audio thread;
/// plain data, no allocation.
class SustainPedal {
public:
    /// A key goes down on a note that starts or starts again.
    static void press(NoteHold& note) noexcept { note = {.held = true, .sustained = false}; }

    /// A key comes up. True when its note releases now; false when the pedal keeps it or
    /// its key was not down (a sustained or already released note is left as it is).
    [[nodiscard]] bool lift(NoteHold& note) const noexcept {
        if (!note.held) return false;
        note.held = false;
        note.sustained = down;
        return !down;
    }

    /// A controller 64 value. True when the pedal has just come up: then every note for
    /// which letGo is true releases.
    [[nodiscard]] bool set(std::uint8_t value) noexcept {
        bool const wasDown = down;
        down = value >= 64;
        return wasDown && !down;
    }

    /// The pedal came up: true when it was what kept this note (release it now).
    static bool letGo(NoteHold& note) noexcept {
        bool const wasSustained = note.sustained;
        note.sustained = false;
        return wasSustained;
    }

    /// All Notes Off, all sound off, a choke: the note is no longer wanted by anything.
    static void end(NoteHold& note) noexcept { note = {}; }

    bool isDown() const noexcept { return down; }
    void reset() noexcept { down = false; }

private:
    bool down = false;
};

}  // namespace kv::modules
