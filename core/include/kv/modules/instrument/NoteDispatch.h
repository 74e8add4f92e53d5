#pragma once

#include "kv/base/MidiEvent.h"
#include "kv/modules/instrument/InstrumentBlock.h"
#include "kv/modules/instrument/SustainPedal.h"

namespace kv::modules {

/// The one switch from a MIDI message to an instrument's note actions, so that every
/// instrument reads notes, the sustain pedal, the two panic messages and pitch bend
/// alike. An instrument names it a friend and provides, for its audio thread:
/// - `start(note, velocity)` and `stop(note)` for a key going down and coming up;
/// - `chokeNote(note)`: a host's choke of one key; its voices fade out within a few
///   milliseconds, sustained ones too, without a click;
/// - `pedalUp()`: the pedal has just come up; release every note for which
///   SustainPedal::letGo is true;
/// - `endNotes()`: All Notes Off; release every note, sustained ones too;
/// - `silence()`: All Sound Off; choke everything at once;
/// - `bendTo(bend)`: the wheel's position, −1 … just under +1.
/// Messages of any other kind are ignored. Audio thread; no allocation.
struct NoteDispatch {
    template <typename Instrument>
    static void dispatch(MidiEvent const& event, SustainPedal& pedal, Instrument& instrument) noexcept {
        using Kind = InstrumentMessage::Kind;
        InstrumentMessage const message = readInstrumentMessage(event);
        switch (message.kind) {
            case Kind::noteOn:
                instrument.start(message.note, message.velocity);
                break;
            case Kind::noteOff:
                instrument.stop(message.note);
                break;
            case Kind::choke:
                instrument.chokeNote(message.note);
                break;
            case Kind::pedal:
                if (pedal.set(message.value)) instrument.pedalUp();
                break;
            case Kind::allNotesOff:
                instrument.endNotes();
                break;
            case Kind::allSoundOff:
                instrument.silence();
                break;
            case Kind::bend:
                instrument.bendTo(message.bend);
                break;
            case Kind::other:
                break;
        }
    }
};

}  // namespace kv::modules
