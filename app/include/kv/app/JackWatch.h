#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::app {

/// Tells when the JACK server went away. libjack crashes closing a client whose server was
/// killed once a server runs again under that name, so each JACK client of ours notes the
/// server's life it was made in, and one made in a life that has ended is let go without
/// being closed.
///
/// The watch is a client of its own, without ports and never activated, whose shutdown
/// report ends the life; the next `life` call that finds a server answering opens a new
/// watch and starts a new life. Ended watch clients are kept, never closed, for the same
/// reason.
///
/// The watch also lists the server's MIDI sources, so that finding none costs no client that
/// the server would wake on every period.
///
/// Threads: `life` and `midiSources` on the main thread (they may open a client); `ended`
/// anywhere.
class JackWatch {
public:
    /// The process's one watch.
    static JackWatch& shared();

    /// The number of the server's life now; 0 when no server answers.
    std::uint64_t life();
    /// Whether the life numbered so has ended (a life of 0 never began, so never ends).
    bool ended(std::uint64_t life) const noexcept;
    /// The full names of the server's MIDI outputs, in the order libjack lists them (the
    /// order RtMidi numbers its JACK sources in); empty when no server answers.
    std::vector<std::string> midiSources();

private:
    JackWatch() = default;
    static void onShutdown(void* self) noexcept;
};

/// Sends libjack's own error and information texts nowhere: while the server is gone every
/// attempt to reach it prints several lines, and the app reports that state itself, once.
void quietJack();

}  // namespace kv::app
