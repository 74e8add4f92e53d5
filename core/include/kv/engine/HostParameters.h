#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kv/base/Handover.h"

namespace kv {

class ModuleInstance;
class Param;

/// The 76 values a plug-in host automates, each 0..1: 0 the first track's input gain,
/// 1 the master output gain, 2 the master bypass, 3 the first track's scene, 4..11 the
/// macros, 12..75 the automation slots. One per engine.
///
/// A host change lives in three places in turn: the value with its bits in both masks
/// (whoever writes), the live parameters (the audio thread applies it in the same
/// block), the session (the engine's next tick writes it back). Until then the engine
/// leaves the value alone when it shows the session's values.
///
/// Threads:
/// - any thread (host layer, audio thread for MIDI-moved macros): `write`, `value`;
/// - audio thread: `takeMap`, `takeApplied`;
/// - control thread: `show`, `takeWrittenBack`, `isWriteBackPending`, `publish`,
///   `collect`, `published`, and the destructor.
/// Values are 32-bit atomics and masks 64-bit atomics; the map crosses only through the
/// hand-over and never changes after publishing.
class HostParameters {
public:
    static constexpr std::size_t count = 76;
    static constexpr std::size_t inputGain = 0;
    static constexpr std::size_t outputGain = 1;
    static constexpr std::size_t bypass = 2;
    static constexpr std::size_t firstMacro = 4;
    static constexpr std::size_t firstSlot = 12;

    /// The decibels a gain slot's value v (0..1) stands for: lowDb + v × widthDb. The engine,
    /// the session write-back and the plug-in's texts all read these, so they cannot drift.
    struct GainRange {
        double lowDb;
        double widthDb;
    };
    /// Indexed by slot: the first track's input gain (−24..+24 dB), then the master
    /// output gain (−60..+12 dB).
    static constexpr std::array<GainRange, 2> gainRanges{{{-24.0, 48.0}, {-60.0, 72.0}}};

    /// What the macros and slots drive on the audio thread. Immutable once published;
    /// `keep` holds every instance whose parameters it points into, so the pointers stay
    /// valid through graph swaps while the audio thread may still use the map.
    struct Map {
        struct MacroTarget {
            Param* param = nullptr;
            float min = 0.0f, max = 1.0f, curve = 0.0f;
        };
        std::array<Param*, 64> slots{};  ///< null: unbound or not found
        std::array<std::vector<MacroTarget>, 8> macros;
        std::vector<std::shared_ptr<ModuleInstance>> keep;
    };

    HostParameters() = default;
    HostParameters(HostParameters const&) = delete;
    HostParameters& operator=(HostParameters const&) = delete;

    // Any thread.

    /// A host's (or MIDI's) change: the value clamped to 0..1, NaN ignored, and its bit
    /// raised in both masks. Indexes from 76 on are ignored.
    void write(std::size_t index, float value) noexcept;
    /// 0 from 76 on.
    float value(std::size_t index) const noexcept;

    // Audio thread.

    /// The newest published map (null until one is published).
    Map const* takeMap() noexcept { return handover.take(); }
    /// Both apply words, exchanged with 0.
    std::array<std::uint64_t, 2> takeApplied() noexcept;

    // Control thread.

    /// Stores a value from the session without raising any bit.
    void show(std::size_t index, float value) noexcept;
    /// Both write-back words, exchanged with 0.
    std::array<std::uint64_t, 2> takeWrittenBack() noexcept;
    /// The host's own value at this index still waits to reach the session.
    bool isWriteBackPending(std::size_t index) const noexcept;
    /// Hands the map to the audio thread; maps it gave back are freed.
    void publish(std::unique_ptr<Map> map);
    void collect() { handover.collect(); }
    /// The next audio thread may be another one (a restarted sound card): with audio
    /// stopped, lets it take the audio side afresh.
    void resetAudioRoles() noexcept { handover.resetRoles(); }
    /// The map last published (it stays owned until a newer one replaces it); null
    /// before the first.
    Map const* published() const noexcept { return latest; }

private:
    std::array<std::atomic<float>, count> values{};
    std::array<std::atomic<std::uint64_t>, 2> applyMask{};
    std::array<std::atomic<std::uint64_t>, 2> writeBackMask{};
    Handover<Map> handover;
    Map const* latest = nullptr;
};

/// Calls `visit(index)` for every set bit of a two-word mask, lowest first.
template <typename Visit>
void forEachBit(std::array<std::uint64_t, 2> const& words, Visit&& visit) noexcept(noexcept(visit(0))) {
    for (std::size_t word = 0; word < 2; ++word)
        for (std::uint64_t bits = words[word]; bits != 0; bits &= bits - 1)
            visit(static_cast<std::size_t>(std::countr_zero(bits)) + 64 * word);
}

}  // namespace kv
