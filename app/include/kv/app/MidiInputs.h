#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kv/app/MidiDriver.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/SpscRing.h"

namespace kv::app {

/// The MIDI half of the sound card: up to 16 sources open at once, each feeding its own
/// lock-free ring from the library's thread, drained by the audio thread at the start of
/// each callback. Works whether or not an audio stream is open.
///
/// Threads: `sources` and `listen` on the main thread (they make and destroy library
/// objects but never touch a ring); `receive` on the library's threads, one producer per
/// open port writing only its slot's ring; `take` on the audio thread, the one consumer of
/// all 16 rings. The rings (16 × 512 entries) are made with the object and live as long.
class MidiInputs {
public:
    static constexpr std::size_t slotCount = 16;
    static constexpr std::size_t ringCapacity = 512;

    /// Makes the rings and the scanner (none when the library fails: nothing is listed).
    explicit MidiInputs(std::unique_ptr<MidiSystem> system);
    ~MidiInputs();  // closes every port first
    MidiInputs(MidiInputs const&) = delete;
    MidiInputs& operator=(MidiInputs const&) = delete;

    // Main thread.
    /// The sources present. A scanner that was lost with its sound server (or never made)
    /// is made again first, so the list comes back with the server.
    std::vector<std::string> sources();
    /// Keeps exactly these sources open: closes the others (their queued messages stay for
    /// the next `take`), opens each new name in the first free slot, up to 16. A port lost
    /// with its sound server is dropped and, when still named, opened anew.
    void listen(std::vector<std::string> const& names);
    /// The source each slot listens to (empty when free), for reports and tests.
    std::vector<std::string> slotNames() const;
    /// When the audio thread moves (a new stream), the rings' debug role checks start over.
    /// Only while no `take` runs.
    void resetConsumer() noexcept;

    // Audio thread: no allocation, no lock.
    /// Drains slots 0 to 15 in order into `out` while it has room; each message whose
    /// status is known, whose length fits and whose data bytes are below 0x80 becomes one
    /// event at frame 0.
    std::size_t take(std::span<MidiEvent> out) noexcept;

    // Library threads.
    /// The library's callback: `user` is the slot's ring. Drops empty messages, messages
    /// longer than 3 bytes and messages that find the ring full.
    static void receive(unsigned char const* bytes, std::size_t size, void* user) noexcept;

    /// Packs a message as a ring entry: status, two data bytes (0 when absent), length.
    static std::uint32_t pack(unsigned char const* bytes, std::size_t size) noexcept;

private:
    using Ring = detail::SpscRing<std::uint32_t>;
    struct Slot {
        std::unique_ptr<MidiPort> port;  ///< null when the slot is free
        std::string name;
        std::unique_ptr<Ring> ring;      ///< made with the object, never replaced
    };

    std::unique_ptr<MidiSystem> system;
    std::unique_ptr<MidiPort> scanner;
    std::array<Slot, slotCount> slots;
};

}  // namespace kv::app
