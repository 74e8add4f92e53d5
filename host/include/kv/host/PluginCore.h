#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/audio/Calibration.h"
#include "kv/base/JsonFwd.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/Transport.h"
#include "kv/diag/Logger.h"
#include "kv/document/Document.h"
#include "kv/engine/Engine.h"
#include "kv/engine/HostParameters.h"
#include "kv/host/StartupTimes.h"
#include "kv/tonematch/ToneMatcher.h"

namespace kv::host {

/// Which deliverable a core serves: the app plays live input (`effect`); the plug-in
/// plays an instrument module from MIDI (`instrument`), so its first session gets one.
enum class PluginKind { effect = 0, instrument = 1 };

/// How the host's input buses reach the engine.
struct InputLayout {
    unsigned engineInputs = 0;  ///< the input channel count the engine is prepared with
    unsigned totalInputs = 0;   ///< main + aux channels the host delivers
    bool remap = false;         ///< the engine gets the four channels below
    /// Host channel indices: main's first and last, then aux's first and last.
    std::array<unsigned, 4> channel{};

    friend bool operator==(InputLayout const&, InputLayout const&) = default;
};

/// What one tick found changed, for the host to report.
struct TickChanges {
    bool values = false;   ///< some slot's value changed inside the engine
    bool names = false;    ///< some slot's display name changed
    bool latency = false;  ///< the engine's latency changed
    bool state = false;    ///< the cached state bytes were refreshed
};

/// The one engine host that both deliverables drive: it finds the factory content and
/// the user library, builds the engine with the built-in modules and the practice
/// sources, applies the shared calibration, gives the plug-in an instrument to play,
/// runs the engine from the host's audio callback and a main-thread tick, and carries the
/// 76 host parameter slots and the saved state. The app makes one (kind `effect`,
/// "Standalone"); the plug-in one per instance (kind `instrument`, "CLAP"). Everything a
/// page or the app does to the engine goes through `engine`.
///
/// Threads:
/// - main thread: construction, destruction, prepare (audio stopped), tick (every 33 ms
///   timer tick), applyCalibration, parameterName, refreshState, loadState, and the
///   engine and tone matcher themselves;
/// - audio thread: process, after a prepare; no locks, no allocation;
/// - any thread: writeParameter, parameterValue, takeOutgoing (lock-free and
///   allocation-free, so the audio thread may call them) and saveState (which takes
///   stateMutex only for a copy of the bytes).
/// Two locks are shared with other threads, neither with the audio thread: stateMutex
/// (a host thread copying the state bytes) and the levelling phrase's mutex (the
/// engine's level worker and the tone matcher's worker copy the samples under it).
class PluginCore {
    /// The page session reads the name, the preparation and the latency for the page's
    /// host record and the diagnostics report.
    friend class UiSession;

public:
    /// The levelling phrase of the calibration, shared with the engine's level function
    /// and the tone matcher, which copy the samples under the mutex.
    struct LevellingPhrase {
        std::mutex mutex;
        std::vector<float> samples;
    };

    static constexpr std::size_t slotCount = HostParameters::count;
    /// The largest block the engine is prepared for: about 350 bytes a frame (buffers of
    /// every track and module), and long enough that a piece costs little overhead.
    static constexpr std::size_t engineBlockFrames = 1024;
    /// How long awaitAssets waits for the assets' loads.
    static constexpr std::chrono::milliseconds assetWait{10'000};
    static constexpr std::size_t automationSlots = HostParameters::count - HostParameters::firstSlot;

    /// A host may append its own data to the state it keeps for us; state blocks that
    /// end in this text may carry such data after the saved state.
    static constexpr std::string_view hostTrailer = "JUCEPrivateData";

    /// `takesFolder`: the app's takes for tone matching; empty in the plug-in.
    PluginCore(PluginKind kind, std::string name, std::string const& takesFolder);
    /// Audio must have stopped.
    ~PluginCore();
    PluginCore(PluginCore const&) = delete;
    PluginCore& operator=(PluginCore const&) = delete;

    /// Both buses mono or stereo: four engine inputs (main's first and last channel,
    /// then aux's); anything else: main's channels as they are.
    static InputLayout inputLayout(unsigned main, unsigned aux) noexcept;
    /// The id of the instrument module the plug-in's first session plays: among the
    /// manifests of category exactly "instrument", the id first in byte order; none
    /// without one.
    static std::optional<std::string> firstInstrument(json const& manifests);

    // Main thread.

    /// Before audio runs, and again whenever the host's rate, block size or buses
    /// change with audio stopped. A largest block of 0 counts as 1. The engine is
    /// prepared for blocks of at most `engineBlockFrames` and plays a longer host block
    /// in pieces, so that what this allocates does not grow with the host's largest
    /// block (any size up to 2^32 - 1). The latency it brings is taken as reported, so
    /// the next tick does not report it.
    void prepare(double rate, std::size_t maxBlockFrames, std::size_t mainInputs, std::size_t auxInputs,
                 std::size_t outputs);
    /// Where the host lets us wait (the plug-in's activate and state load): returns once
    /// the session's assets are loaded at the prepared rate and handed to the engine, so
    /// that the first block plays them without any tick; after `assetWait` it gives up
    /// and logs what is still loading. With `audioStopped` (right after prepare) every
    /// track also plays its newest graph from the first block on. Nothing before the
    /// first prepare.
    void awaitAssets(bool audioStopped);
    /// The 33 ms tick: runs the engine's tick, then finds what the host must hear of.
    TickChanges tick();
    /// Applies a finished calibration: the input trim, whether a peak was measured and
    /// the guard level (held to -30..0 dB) reach the audio thread at its next block; a
    /// record without a trim resets all three. A non-empty phrase replaces the kept one.
    void applyCalibration(audio::Calibration const& calibration, std::vector<float> phrase);
    /// The latency in samples last reported to the host (by prepare or a tick).
    std::int32_t latencySamples() const noexcept { return reportedLatency; }
    /// The slot's display name as of the last tick; empty from 76 on.
    std::string parameterName(std::size_t index) const;
    /// Re-encodes the state bytes when the session or an automation slot's value changed
    /// since the last time; gives whether it did.
    bool refreshState();
    /// Restores a saved state (a host's trailing data allowed after `hostTrailer`);
    /// false, with an error line in the log, when it cannot be decoded or the engine
    /// refuses the session, which then stays as it was.
    bool loadState(std::span<std::uint8_t const> bytes);

    // Audio thread: no locks, no allocation.

    /// One host block of any length: `inputs` as the host delivers them (remapped by the
    /// layout when all are there).
    void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames,
                 std::span<MidiEvent const> midi, Transport const* transport) noexcept;
    /// Between blocks, when the host jumps or loops: every voice and tail ends, and the
    /// modules forget their state.
    void reset() noexcept { engine.resetAudio(); }

    // Any thread: no locks, no allocation.

    /// A host's write: NaN leaves the engine as it is (its value goes back to the host on
    /// the next tick); other values are clamped to 0..1, and a clamped value is reported
    /// back once. The host's own value is never echoed. Ignored from 76 on.
    void writeParameter(std::size_t index, float value) noexcept;
    /// The engine's value of the slot; 0 from 76 on.
    float parameterValue(std::size_t index) noexcept;
    /// Takes the slot's change from inside the engine, if any; false from 76 on.
    bool takeOutgoing(std::size_t index, float& value) noexcept;

    // Any thread.

    /// A copy of the state bytes (the session and the automation slots' values): on the
    /// main thread refreshed first, with the host's writes taken into the session, elsewhere
    /// as the last tick left them.
    std::vector<std::uint8_t> saveState();

    // The members, public and private, in the order they are made: the engine uses the
    // logger, locations and phrase made before it; the tone matcher and the subscription
    // use the engine and go before it.

    StartupTimes startup;
    /// Each UI session made for this core takes the next number.
    std::int32_t sessionCount = 0;

private:
    std::atomic<bool> audioRan{false};

public:
    PluginKind const kind;

private:
    std::string const name;

public:
    std::shared_ptr<diag::Logger> logger;
    /// The user library, its packs and the factory content.
    AssetLocations locations;

private:
    std::shared_ptr<LevellingPhrase> phrase;

public:
    Engine engine;
    /// Made late in construction and destroyed first: its worker may use the engine.
    std::optional<ToneMatcher> toneMatcher;

private:
    /// What the slots' names were read at: the session's revision, the engine's graph
    /// rebuilds and its pack reloads. A name can change only when one of these moves.
    struct NamesStamp {
        std::uint64_t revision = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t rebuilds = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t packs = std::numeric_limits<std::uint64_t>::max();
        friend bool operator==(NamesStamp const&, NamesStamp const&) = default;
    };

    /// The level function's and the tone matcher's copy of the phrase.
    static std::vector<float> copyOf(LevellingPhrase& phrase);
    /// The thread that made the first core: the main thread.
    static std::thread::id mainThread();
    void pickInstrument();
    /// The tick's value step: slots the engine moved become outgoing; any moved.
    bool pullValues() noexcept;
    /// The tick's name step: the names fetched again when their stamp moved; any changed.
    bool pullNames();
    NamesStamp namesStamp() noexcept;
    void logInfo(std::string const& message) const;
    std::array<float, automationSlots> automationValues() noexcept;

    double rate = 0.0;
    std::size_t maxFrames = 0;
    std::int32_t reportedLatency = 0;
    InputLayout layout;
    std::array<float const*, 4> remapped{};

    std::array<std::atomic<float>, slotCount> hostValues{};
    std::array<std::atomic<bool>, slotCount> outgoing{};
    std::array<std::string, slotCount> hostNames;
    NamesStamp namesGeneration;

    mutable std::mutex stateMutex;
    std::vector<std::uint8_t> stateBytes;
    std::atomic<bool> stateDirty{true};
    /// The automation slots' values the state bytes hold.
    std::array<float, automationSlots> savedSlots{};
    Document::Subscription subscription;
};

}  // namespace kv::host
