#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/automation/Automation.h"
#include "kv/base/JsonFwd.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/SpscRing.h"
#include "kv/engine/HostParameters.h"
#include "kv/engine/MidiMapper.h"
#include "kv/mappings/Mappings.h"

namespace kv {

class Engine;
class MasterSection;
class ModuleInstance;
struct Transaction;
struct EngineTrack;
class Param;

/// What ties outside controls to the running engine: the host's parameters (fixed
/// strip controls, macros and slots), the session's MIDI mappings, MIDI learn, and the
/// control input the audio thread takes at each block's start. It binds the session's
/// macros, slots and mappings to live parameters, hands those maps to the audio thread,
/// and turns what the host and controllers moved into session edits marked as their
/// write-backs. The engine owns it; the bindings read the engine's public face (tracks,
/// session, live instances, assets, log) and move only the master section it lends them.
/// Mapped presses that load presets or step setlists are handed back to the engine's
/// tick as values (takeMidiHits), so the bindings never call up into its library
/// operations. It lives as long as the engine.
///
/// Threads:
/// - main thread (the engine's): the tick steps, binding, learn, host names;
/// - audio thread: beginBlock, once at each block's start. It takes the newest maps,
///   applies MIDI and host changes and queues learnable events; it never allocates,
///   locks or frees (retired maps come back to the tick, which frees them);
/// - any thread: the host layer's writes (hostParameters().write) and the MIDI activity
///   readers, all atomics.
class ControlBindings {
public:
    ControlBindings(Engine& engine, MasterSection& master) noexcept : engine(engine), master(master) {}
    ControlBindings(ControlBindings const&) = delete;
    ControlBindings& operator=(ControlBindings const&) = delete;

    // Main thread.

    /// The name a host shows for parameter `index`; empty from 76 on.
    std::string hostName(unsigned long index) const;
    /// Arms MIDI learn for a target (its complaint, word for word, when it is not
    /// valid; the learn state then stays as it was), or cancels it with null.
    [[nodiscard]] std::optional<std::string> learnMidi(json target);
    /// With audio stopped: the next audio thread may be another one and takes the maps'
    /// audio side afresh.
    void resetAudioRoles() noexcept {
        hostParams.resetAudioRoles();
        midiMapper.resetAudioRoles();
        learnQueue.resetRoles();
    }
    /// The tick's first MIDI steps: the map hand-over's collect, then learn.
    void collectMidi();
    /// What the audio thread hit since the last tick, each position once, as the session's
    /// mappings now are (a mapping gone since the map was bound is left out): presses in
    /// ascending position, then parameter moves in ascending position.
    struct MidiHits {
        std::vector<mappings::Mapping> presses;
        std::vector<mappings::Mapping> moved;
    };
    MidiHits takeMidiHits();
    /// The moved parameters' live values as one edit labelled "MIDI", not undoable and
    /// marked as MIDI's write-back; values the session already holds are left out.
    void writeBackParams(std::span<mappings::Mapping const> moved);
    /// A scene press: the pressed track's active scene becomes the previous, the next
    /// (both wrapping around) or the given one (clamped), as one edit labelled "Scene".
    void switchScene(mappings::Mapping const& press);
    /// Serves a mapped command: a module's button, or the speed trainer. False when the
    /// engine does not serve it (the caller then tries the engine's commandHook).
    bool runCommand(std::string_view command);
    /// The session track a scene or preset press acts on: the first with the target's
    /// track id, or the first track when the target names none; nothing when there is none.
    static std::optional<std::size_t> pressedTrack(json const& session, mappings::Mapping const& press);
    /// The tick's closing steps: maps published when marked stale, host write-back.
    void updateMaps();
    /// Copies the session's values into the host parameters, leaving alone every value
    /// whose own change still waits for its write-back.
    void showHostValues();
    /// The maps must be bound again at the next tick (graphs, macros, slots or mappings changed).
    void markMapsStale() noexcept { mapsDirty = true; }
    bool mapsNeedPublishing() const noexcept { return mapsDirty; }
    /// Macro `m`'s document value must still be carried to its targets.
    void markMacroPending(std::size_t m) noexcept {
        pendingMacros = static_cast<std::uint8_t>(pendingMacros | (1u << m));
    }
    /// Bit i: macro i's document value must still be carried to its targets.
    std::uint8_t macrosPending() const noexcept { return pendingMacros; }
    /// A target's live parameter and its instance: the first track with the target's id
    /// that is not leaving and has a graph decides. Both empty when it does not resolve.
    std::pair<std::shared_ptr<ModuleInstance>, Param*> resolve(automation::Target const& target) const;

    // Any thread.

    HostParameters& hostParameters() noexcept { return hostParams; }
    MidiMapper& midiMapping() noexcept { return midiMapper; }
    bool isLearning() const noexcept { return learning.load(std::memory_order_relaxed); }
    /// byte count << 24 | status << 16 | data 1 << 8 | data 2 of the last event of the
    /// last block that had events.
    std::uint32_t lastMidiWord() const noexcept { return lastMidi.load(std::memory_order_relaxed); }
    /// Events since the last call.
    std::uint32_t takeMidiActivity() noexcept { return midiActivity.exchange(0); }

    // Audio thread: no allocation, locks, waits or frees.

    /// At each block's start, before its audio: MIDI captured for learning and the
    /// activity display, mapped MIDI applied, then the host parameters that changed since
    /// the last block. A move is so heard from the block's first frame.
    void beginBlock(std::span<MidiEvent const> midi) noexcept;

    // Main thread.

    /// Turns the host's changes since the last tick into session edits ("Scene" and
    /// "Automation", neither undoable) and carries pending macro values to their targets.
    /// The tick does it; a host saving its project between ticks asks for it at once.
    void writeBackHost();

private:
    // Host parameters (main thread).
    void publishHostMap();
    /// Sets a target's live parameter from a 0..1 value and adds the matching session
    /// edit to `transaction` (nothing when the target or its place is gone).
    void moveTarget(automation::Target const& target, float value, Transaction& transaction);

    // MIDI (main thread).
    void publishMidiMap();
    /// Presses the first live module's button for the command; false when none offers it.
    bool pressModuleCommand(std::string_view command);
    /// The first live instance (session track and node order) whose command list holds
    /// the command, and its parameter for it (which may be null); both empty otherwise.
    std::pair<std::shared_ptr<ModuleInstance>, Param*> moduleCommandParam(std::string_view command) const;
    /// Stores a mapping from the first learnable event queued since arming, as one
    /// undoable edit labelled "Learn MIDI". Called by every tick.
    void learnFromMidi();

    // Audio thread.
    void captureMidi(std::span<MidiEvent const> midi) noexcept;
    void applyHostChanges() noexcept;

    Engine& engine;
    MasterSection& master;
    bool mapsDirty = true;
    std::uint8_t pendingMacros = 0;
    HostParameters hostParams;
    /// The track whose input gain "Input Gain" sets: the first session track's, as the
    /// last showHostValues found it. Read by the audio thread; tracks never go away.
    std::atomic<EngineTrack*> hostInputTrack{nullptr};
    MidiMapper midiMapper;
    /// The session's mappings the newest MIDI map was bound from. A hit names a
    /// position in this list, and acts only while the session still holds that very
    /// mapping: an edit in between (a learn replacing mappings) must not hand the press
    /// to whatever mapping moved into its position.
    std::vector<mappings::Mapping> boundMappings;
    std::optional<json> learnTarget;
    std::atomic<bool> learning{false};
    detail::SpscRing<MidiEvent> learnQueue{512};
    std::atomic<std::uint32_t> midiActivity{0};
    std::atomic<std::uint32_t> lastMidi{0};
};

}  // namespace kv
