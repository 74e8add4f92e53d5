#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kv/base/Handover.h"
#include "kv/base/MidiEvent.h"
#include "kv/mappings/Mappings.h"

namespace kv {

class HostParameters;
class ModuleInstance;
class Param;

/// The engine's side of the session's MIDI mappings: the bound map the audio thread
/// matches every incoming event against, the hits it leaves for the control thread, the
/// held state of each mapping's button, and the program-change listening of setlists.
///
/// Threads:
/// - control thread: `publish`, `collect`, `takeParamHits`, `takePressHits`,
///   `takeProgram`, `listen`, the destructor;
/// - audio thread: `apply` (it alone touches `held` and the map it took).
/// Hits are raised with atomic OR and taken with atomic exchange, so none is lost or
/// handled twice; the program number is stored by the audio thread and exchanged with
/// -1 by the control thread.
class MidiMapper {
public:
    static constexpr std::size_t maxPositions = 128;

    /// The session's mappings bound to live parameters. Immutable once published.
    struct Map {
        struct Entry {
            std::uint64_t position = 0;  ///< the mapping's index in the session's list
            mappings::Source source;
            mappings::TargetType type = mappings::TargetType::param;
            Param* param = nullptr;  ///< not owning; null when not bound
            std::uint64_t macro = 0;
            mappings::Shape shape;
        };
        std::vector<Entry> entries;  ///< in the session's order
        /// Every instance an entry points into, once each: keeps the parameters alive
        /// for as long as the audio thread can use the map.
        std::vector<std::shared_ptr<ModuleInstance>> keep;
    };

    MidiMapper() = default;
    MidiMapper(MidiMapper const&) = delete;
    MidiMapper& operator=(MidiMapper const&) = delete;

    // Control thread.

    /// Hands the map over; a map still pending is replaced, returned ones are freed.
    void publish(std::unique_ptr<Map> map) { handover.publish(std::move(map)); }
    void collect() { handover.collect(); }
    /// The next audio thread may be another one (a restarted sound card): with audio
    /// stopped, lets it take the audio side afresh.
    void resetAudioRoles() noexcept { handover.resetRoles(); }
    /// Positions whose mapping moved a live parameter, and positions pressed whose
    /// effect runs on the control thread, since the last take (each exchanged with 0).
    std::array<std::uint64_t, 2> takeParamHits() noexcept;
    std::array<std::uint64_t, 2> takePressHits() noexcept;
    /// The last program number heard while listening, or -1; exchanged with -1.
    std::int32_t takeProgram() noexcept { return program.exchange(-1); }
    void listen(bool on) noexcept { listening.store(on, std::memory_order_relaxed); }
    bool isListening() const noexcept { return listening.load(std::memory_order_relaxed); }

    // Audio thread: no allocation, locks or waits.

    /// Takes the newest map (a new one clears every held flag), records program changes
    /// while listening, and matches every event against every entry in map order:
    /// parameters and macros (through `host`) move at once, everything else becomes a
    /// hit. Frame offsets play no part: the whole block's events act before its audio.
    void apply(std::span<MidiEvent const> events, HostParameters& host) noexcept;

private:
    Handover<Map> handover;
    std::array<std::atomic<std::uint64_t>, 2> paramHits{};
    std::array<std::atomic<std::uint64_t>, 2> pressHits{};
    std::atomic<bool> listening{false};
    std::atomic<std::int32_t> program{-1};
    std::array<std::uint8_t, maxPositions> held{};  ///< audio thread only
};

}  // namespace kv
