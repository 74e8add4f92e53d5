#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/assets/AssetManager.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/JsonFwd.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/ProcessSpec.h"
#include "kv/base/WorkerPool.h"
#include "kv/diag/Level.h"
#include "kv/diag/Logger.h"
#include "kv/diag/RtEvents.h"
#include "kv/document/Document.h"
#include "kv/document/Intent.h"
#include "kv/engine/EngineServices.h"
#include "kv/engine/GraphRuntime.h"
#include "kv/engine/TransportState.h"
#include "kv/pack/Pack.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::preset {
struct AssetIdentity;
}

namespace kv {

/// How an engine is built. A plain value; the engine keeps its own copy.
struct EngineOptions {
    std::uint64_t maxTracks = 8;  ///< tracks created up front; also the validator's track limit
    bool validate = true;         ///< install the session validator
    AssetLocations locations;
    std::uint64_t workers = 1;  ///< worker threads; 0 counts as 1
    /// Loudness of a rig in dB for auto-level; may be empty.
    std::function<std::optional<float>(json const& rig, ModuleRegistry const&, AssetLocations const&)>
        measureLevel;
    std::filesystem::path packsFolder;  ///< empty: no packs
    double packRescanSeconds = 0.0;     ///< between fingerprint checks; 0 or less never checks
    bool nativeModules = true;          ///< load the native modules of packs
    std::shared_ptr<diag::Logger> logger;
    // The subsystems the engine drives but does not contain; each may be empty.
    std::function<std::unique_ptr<EngineLibraries>(WorkerPool&)> makeLibraries;
    std::shared_ptr<PackSource> packSource;
    std::shared_ptr<PracticeSources> practice;
};

/// The one object that turns the session into sound: it owns the session document, the
/// module registry, a worker pool, the asset manager, a fixed set of tracks (each with
/// its graph runtime), the master section and the transport state, and drives the
/// libraries, packs and practice sources it is given. The live engine of each
/// deliverable and the short-lived offline engines are all this class.
///
/// Threads:
/// - main thread: construction, destruction (with audio stopped), prepare (with audio
///   stopped), update (the 33 ms tick), load, dispatch, startFresh and everything else
///   below unless marked; the document notifies on the caller's thread;
/// - audio thread: reads each track's `active` flag and strip fields and runs its
///   runtime; reads the master and transport atomics. It never allocates or frees;
///   retired graphs come back to update, which frees them.
class Engine {
public:
    /// One asset slot of one node instance of a track's newest graph, and its load.
    struct AssetSlotState {
        std::string nodeId;
        std::string moduleId;
        std::uint64_t slotIndex = 0;
        std::string path;  ///< empty: no asset
        std::string kind;  ///< empty when path is
        std::shared_ptr<AssetLoad> load;
        double sampleRate = 0.0;
        std::weak_ptr<ModuleInstance> instance;  ///< the instance the outcome went to
        bool handed = false;
        std::string message;  ///< the problem of a failed load; empty otherwise
    };

    /// One of the engine's fixed track slots: free (empty id), in use, or leaving (the
    /// session dropped it; freed once its fade-out has ended). Made once, with the
    /// engine, 64-byte aligned; its runtime and buffers serve every track it plays.
    /// `id`, the flags and the lists belong to the main thread; `active`, the strip
    /// values and the runtime's audio side are read by the audio thread.
    struct alignas(64) Track {
        std::string id;
        bool stale = false;
        bool leaving = false;
        std::vector<std::string> problems;     ///< rig problems, then asset slot messages
        std::vector<std::string> rigProblems;  ///< of the last rig read and compile
        std::vector<AssetSlotState> assetSlots;
        GraphRuntime runtime;
        std::atomic<bool> active{false};
        // The mixer strip, copied from the session (relaxed atomics).
        std::array<std::atomic<std::int32_t>, 2> inputChannels{0, 0};
        std::atomic<float> inputGain{1.0f};
        std::array<std::atomic<float>, 2> outputGains{1.0f, 1.0f};
        std::atomic<bool> solo{false};
        std::atomic<bool> audible{true};
        std::atomic<bool> instrumentInput{false};
        std::atomic<std::int32_t> midiChannel{0};
        /// Output left, output right, input left, input right.
        std::array<GraphRuntime::Ramp, 4> stripRamps{};
        AudioBuffer inputBuffer;
        AudioBuffer outputBuffer;
        std::array<MidiEvent, 1024> midiScratch{};
        /// The newest submitted graph holds the instrument node that rebuild added (and
        /// not a rig node of the same id).
        bool instrumentAdded = false;

        Track();
    };

    /// The node id rebuild gives the instrument of a track played from MIDI.
    static constexpr std::string_view instrumentNodeId = "input.instrument";

    Engine(ModuleRegistry registry, EngineOptions options);
    /// Audio must have stopped. Detaches the audio-event ring from the logger first.
    ~Engine();
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;

    // Main thread.

    /// Before the first block and whenever the rate, block size or channel counts change,
    /// with audio stopped. A block size of 0 counts as 1. Logs one line and ends with a tick.
    void prepare(double sampleRate, std::uint64_t maxBlockFrames, std::uint64_t hostInputs,
                 std::uint64_t hostOutputs);
    /// The 33 ms tick: frees what the audio thread returned, rebuilds stale tracks (once
    /// each, however many edits arrived), syncs assets, frees slots whose tracks left.
    void update();
    /// Replaces the whole session; the validator's complaint leaves it as it was.
    [[nodiscard]] std::optional<Error> load(json session);
    /// Applies one edit intent of the page.
    [[nodiscard]] std::optional<Error> dispatch(Intent const& intent);
    /// Makes a prepared engine ready to render offline (no audio thread): assets loaded
    /// and handed over, the newest graphs playing from the first sample, no fades.
    void startFresh();
    /// Starts the asset loads of the active setlist's next step and keeps them.
    void preloadNext();
    /// Runs the tick, waits for the worker pool, runs the tick again.
    void waitForAssets();
    /// One line to the engine's logger; nothing without one.
    void log(diag::Level level, std::string_view source, std::string_view message) const;

    /// Matches the engine's tracks to the session's by id; `force` marks every match stale.
    void syncTracks(bool force);
    /// The engine track playing the session track at this position, or null.
    Track* trackAt(std::uint64_t position) const;
    /// The problems of the track with this id that is not leaving; empty otherwise.
    std::span<std::string const> problems(std::string_view trackId) const;
    /// The instance of a node in the newest graph of a track; empty when there is none.
    std::shared_ptr<ModuleInstance> instance(std::string_view trackId, std::string_view nodeId) const;
    /// The session's track with this id, or null.
    json const* trackJson(std::string_view id) const;
    void rebuild(Track& track, json const& trackJson);
    void syncAssets(Track& track);
    /// The kind a slot loads a path as: the first accepted kind whose extensions hold
    /// the path's (lower-cased) extension, else the slot's first kind, else empty.
    std::string assetKindFor(AssetSlot const& slot, std::string_view path) const;
    /// Carries "master" (and then "transport") into what the audio thread reads.
    void syncMaster();
    ShownTransport transportShown() const noexcept;
    /// Whether a document path names a momentary parameter (kept out of undo).
    bool isPress(std::string_view path);
    /// The identity presets record for an asset file: the 64-bit FNV-1a hash of the
    /// first candidate that opens (16 lower-case hex digits) and its size; none when no
    /// candidate opens.
    std::optional<preset::AssetIdentity> assetIdentity(std::string_view path) const;
    /// Rescans the packs folder and rebuilds the registry from the built-in modules
    /// and the packs' modules; every track in use is rebuilt.
    void reloadPacks();

    // Read access (main thread).
    Document& session() noexcept { return document; }
    ModuleRegistry const& modules() const noexcept { return registry; }
    std::span<std::unique_ptr<Track> const> trackSlots() const noexcept { return tracks; }
    ProcessSpec const& processSpec() const noexcept { return spec; }
    bool isPrepared() const noexcept { return prepared; }
    bool areTracksFull() const noexcept { return tracksFull; }
    std::uint64_t rebuilds() const noexcept { return rebuildCount; }
    bool mapsNeedPublishing() const noexcept { return mapsDirty; }
    std::uint64_t packsRevisionNumber() const noexcept { return packsRevision; }
    AssetManager& assets() noexcept { return assetManager; }
    WorkerPool& workerPool() noexcept { return pool; }

    // Master section and transport (any thread reads; relaxed).
    float masterGainNow() const noexcept { return masterGain.load(std::memory_order_relaxed); }
    bool isMasterMuted() const noexcept { return masterMute.load(std::memory_order_relaxed); }
    bool isMasterBypassed() const noexcept { return masterBypass.load(std::memory_order_relaxed); }
    bool isLimiterOn() const noexcept { return limiterOn.load(std::memory_order_relaxed); }
    MusicClock const& clock() const noexcept { return musicClock; }
    MetronomeSettings const& metronome() const noexcept { return metronomeSettings; }
    DrumSettings const& drums() const noexcept { return drumSettings; }
    std::string const& drumPattern() const noexcept { return drumPatternPath; }
    SpeedTrainerSettings const& trainer() const noexcept { return trainerSettings; }

    /// Serves commands the engine does not serve itself; empty until the host sets it.
    std::function<void(std::string_view command)> commandHook;

private:
    void onChange(Change const& change);
    /// Writes an edited node parameter or bypass into the live instance; false when it
    /// cannot (no such instance or parameter), and the track is rebuilt instead.
    bool writeLive(Track& track, std::string_view path);
    void syncTransport();
    void syncStrip(Track& track, json const& trackJson);
    void logProblems(Track const& track, std::vector<std::string> const& previous) const;
    void setProblems(Track& track);
    void freeSlot(Track& track);
    void submitSilence(Track& track);
    void snapStripRamps(Track& track, bool audibleNow);

    ModuleRegistry registry;
    std::map<std::string, std::set<std::string>, std::less<>> pressCache;
    EngineOptions options;
    WorkerPool pool;
    AssetManager assetManager;
    std::unique_ptr<EngineLibraries> libraries;
    std::vector<std::shared_ptr<AssetLoad>> presetPreloads;
    std::uint64_t setlistRevision = 0;
    std::vector<std::shared_ptr<AssetLoad>> stepPreloads;
    Document document;
    Document::Subscription subscription;
    ProcessSpec spec{48000.0, 512, 2, 2};
    std::uint64_t hostInputs = 0;
    std::uint64_t hostOutputs = 0;
    bool prepared = false;
    bool tracksFull = false;
    std::uint64_t rebuildCount = 0;
    std::vector<std::unique_ptr<Track>> tracks;
    std::atomic<float> masterGain{1.0f};
    GraphRuntime::Ramp masterRamp{.value = 1.0f, .target = 1.0f};
    std::atomic<bool> limiterOn{true};
    std::vector<pack::Pack> packs;
    std::map<std::string, std::vector<std::string>> packProblems;
    std::string packFingerprint;
    std::uint64_t packsRevision = 0;
    std::chrono::steady_clock::time_point lastPackCheck = std::chrono::steady_clock::now();
    bool mapsDirty = true;
    bool writingBack = false;
    std::atomic<bool> masterMute{false};
    std::atomic<bool> masterBypass{false};
    GraphRuntime::Ramp bypassRamp{};
    diag::RtEvents audioEvents;
    std::shared_ptr<PracticeSources> practice;
    MusicClock musicClock;
    MetronomeSettings metronomeSettings;
    bool lastRunning = false;
    SpeedTrainerSettings trainerSettings;
    DrumSettings drumSettings;
    std::string drumPatternPath;
    struct {
        std::atomic<double> tempo{120.0};
        std::atomic<double> beatPosition{0.0};
        std::atomic<std::int32_t> numerator{4};
        std::atomic<std::int32_t> denominator{4};
        std::atomic<bool> playing{false};
    } shownTransport;
};

}  // namespace kv
