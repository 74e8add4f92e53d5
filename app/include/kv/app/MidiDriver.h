#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::app {

// The seam between the MIDI inputs and the MIDI library (RtMidi), so that tests drive the
// inputs' own logic (which sources open, which slot they take) without MIDI sources.

/// Receives one message on the library's thread: bytes and their count.
using MidiReceiver = void (*)(unsigned char const* bytes, std::size_t size, void* user);

/// One input object of the library (one RtMidiIn, client "RtMidi Input Client"). Main
/// thread; the receiver runs on the library's thread while the port is open.
class MidiPort {
public:
    virtual ~MidiPort() = default;  // closes the port
    /// The sources present, in port order (names as the card lists them).
    virtual std::vector<std::string> sources() = 0;
    /// Opens the source with that index as the port "Korvel", ignoring system-exclusive,
    /// timing and active-sensing messages; false when the library refuses.
    virtual bool open(std::size_t source, MidiReceiver receiver, void* user) = 0;
    /// The library's connection is gone (its sound server went away): nothing more
    /// arrives or is listed; the inputs make a new port in its place.
    virtual bool lost() const { return false; }
};

/// Makes input objects; null when the library fails.
class MidiSystem {
public:
    virtual ~MidiSystem() = default;
    virtual std::unique_ptr<MidiPort> connect() = 0;
};

enum class MidiApi;

/// RtMidi's inputs on the given API (automatic: the ALSA sequencer, else JACK MIDI).
std::unique_ptr<MidiSystem> rtMidiSystem(MidiApi api);

/// A source's name under ALSA without RtMidi's trailing client:port numbers ("Keys:Keys
/// MIDI 1 20:0" is "Keys:Keys MIDI 1"): they change between sessions, and a source the
/// user switched off would come back on under its new numbers.
std::string withoutPortNumbers(std::string_view name);

}  // namespace kv::app
