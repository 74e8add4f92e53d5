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
#include "kv/base/Transport.h"
#include "kv/base/WorkerPool.h"
#include "kv/diag/Level.h"
#include "kv/diag/Logger.h"
#include "kv/diag/RtEvents.h"
#include "kv/document/Document.h"
#include "kv/document/Intent.h"
#include "kv/drums/DrumPattern.h"
#include "kv/engine/AutoLevel.h"
#include "kv/engine/CallbackStats.h"
#include "kv/engine/ChangeRouter.h"
#include "kv/engine/ControlBindings.h"
#include "kv/engine/EngineClock.h"
#include "kv/engine/EngineOptions.h"
#include "kv/engine/EngineRecovery.h"
#include "kv/engine/EngineServices.h"
#include "kv/engine/EngineTrack.h"
#include "kv/engine/GraphRuntime.h"
#include "kv/engine/InputGuard.h"
#include "kv/engine/MasterSection.h"
#include "kv/engine/PackWatch.h"
#include "kv/engine/PendingInstall.h"
#include "kv/engine/PitchTap.h"
#include "kv/engine/PracticeSettings.h"
#include "kv/engine/RecordTap.h"
#include "kv/engine/StereoMeter.h"
#include "kv/engine/TransportState.h"
#include "kv/module/AssetHandoff.h"
#include "kv/module/ModuleInfo.h"
#include "kv/modulepreset/Library.h"
#include "kv/pack/Install.h"
#include "kv/pack/Pack.h"
#include "kv/preset/Library.h"
#include "kv/preset/Preset.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/setlist/Library.h"
#include "kv/setlist/Setlist.h"

namespace kv {

/// The one object that turns the session into sound: it owns the session document, the
/// module registry, a worker pool, the asset manager, a fixed set of tracks (each with
/// its graph runtime), the master section, the transport state, the libraries and the
/// playing setlist and the packs of its packs folder, and drives the practice sources it
/// is given. The live engine of each deliverable and the short-lived offline engines are
/// all this class.
///
/// Threads:
/// - main thread: construction, destruction (with audio stopped), prepare (with audio
///   stopped), update (the 33 ms tick), load, dispatch, startFresh and everything else
///   below unless marked; the document notifies on the caller's thread;
/// - audio thread: reads each track's `active` flag and strip fields and runs its
///   runtime; reads the master and transport atomics; at each block's start takes the
///   MIDI and host-parameter maps and applies MIDI and host changes. It never allocates
///   or frees; retired graphs and maps come back to update, which frees them;
/// - any thread: the host layer's parameter writes (hostParameters().write).
///
/// The engine is a facade over parts with one job each: the change router carries
/// session edits into the running tracks, the control bindings tie the host's
/// parameters and MIDI to them, the master section ends the chain, the practice
/// settings and the engine's own clock hold what the transport section sets; the tick's
/// own steps are private.
class Engine {
public:
    using AssetSlotState = EngineAssetSlot;
    using ProcessingTime = kv::ProcessingTime;
    using Track = EngineTrack;
    using Recovery = EngineRecovery;

    using MasterMeters = MasterSection::Meters;

    enum class MeterPoint { input = 0, output = 1 };

    /// The drum pattern hand-off: one slot, patterns copied on the main thread.
    using DrumHandoff = detail::AssetHandoff<drums::DrumPattern, 1>;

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
    /// Runs the tick, waits for the worker pool, runs the tick again.
    void waitForAssets();
    /// Where waiting is allowed (a plug-in host's activate or state load): runs the tick
    /// until no asset of a track and no drum pattern is loading any more, or `bound` has
    /// passed, so that whatever arrived is handed over. Unlike waitForAssets it waits for
    /// those loads alone, never for other work on the pool. Gives what still loads then,
    /// as "'<path>' (track '<id>', node '<node>')" or "drum pattern '<path>'"; empty when
    /// everything arrived.
    std::vector<std::string> awaitAssets(std::chrono::milliseconds bound);
    /// With audio stopped: each track plays its newest graph, with the assets handed to
    /// it taken, from the next block on, at full gain and without a fade; the audio side
    /// starts afresh. startFresh is waitForAssets and then this.
    void playNewestNow();
    /// One line to the engine's logger; nothing without one.
    void log(diag::Level level, std::string_view source, std::string_view message) const;

    /// The engine track playing the session track at this position, or null.
    Track* trackAt(std::uint64_t position) const;
    /// The problems of the track with this id that is not leaving; empty otherwise.
    std::span<std::string const> problems(std::string_view trackId) const;
    /// The instance of a node in the newest graph of a track; empty when there is none.
    std::shared_ptr<ModuleInstance> instance(std::string_view trackId, std::string_view nodeId) const;
    /// The session's track with this id, or null.
    json const* trackJson(std::string_view id) const;
    /// Track ids waiting for a level measurement.
    std::set<std::string> const& levelRequestsWaiting() const noexcept { return levelRequests; }
    /// Asks for a level measurement of every session track (a whole session was loaded
    /// from a preset); nothing without a measuring function.
    void requestAllLevels();
    /// The drum hand-off as the main thread sees it (what it owns, what waits).
    DrumHandoff const& drumPatterns() const noexcept { return drumHandoff; }
    ShownTransport transportShown() const noexcept;
    /// The identity presets record for an asset file: the 64-bit FNV-1a hash of the
    /// first candidate that opens (16 lower-case hex digits) and its size; none when no
    /// candidate opens.
    std::optional<preset::AssetIdentity> assetIdentity(std::string_view path) const;

    // Control bindings: host parameters, MIDI mappings and learn (see ControlBindings
    // for each member's thread; the host layer writes through hostParameters().write
    // from any thread).

    ControlBindings& controls() noexcept { return bindings; }
    std::string hostName(unsigned long index) const { return bindings.hostName(index); }
    HostParameters& hostParameters() noexcept { return bindings.hostParameters(); }
    [[nodiscard]] std::optional<std::string> learnMidi(json target) {
        return bindings.learnMidi(std::move(target));
    }
    bool isLearning() const noexcept { return bindings.isLearning(); }
    std::uint32_t lastMidiWord() const noexcept { return bindings.lastMidiWord(); }
    std::uint32_t takeMidiActivity() noexcept { return bindings.takeMidiActivity(); }
    std::uint8_t macrosPending() const noexcept { return bindings.macrosPending(); }

    // Setlist playback (main thread). While a setlist plays, one of its steps is
    // current: going to a step loads the step's preset into the first track, selects its
    // scene and sets its tempo, and starts loading the next step's assets. Steps change
    // on request, through MIDI mappings and, while the setlist's switch is on, by program
    // changes that the audio thread notes and the next tick acts on.

    /// The setlist being played.
    struct ActiveSetlist {
        std::string path;          ///< the library path it was opened from
        setlist::Setlist setlist;  ///< its content
        std::size_t step = 0;      ///< the current step, from 0
        std::string problem;       ///< why the current step's preset did not load; empty when it did
    };
    /// Reads the setlist at a library path and plays it from `step` (from 0; 0 also for
    /// a setlist without steps). A failure leaves the setlist playing before as it was;
    /// a step whose preset does not load is no failure (see the problem).
    [[nodiscard]] std::optional<Error> openSetlist(std::string_view path, std::size_t step);
    /// Loads the current step: its preset into the first track, then its scene and tempo
    /// as one "Setlist step" edit when the preset loaded; then preloads the next step.
    /// Nothing without a setlist or a current step.
    void loadStep();
    /// Makes a step current and loads it (again, when it already is).
    [[nodiscard]] std::optional<Error> goToStep(std::size_t step);
    /// One step on or back; nothing at the last or the first step.
    [[nodiscard]] std::optional<Error> nextStep();
    [[nodiscard]] std::optional<Error> previousStep();
    /// Ends the setlist; nothing when none plays.
    void closeSetlist();
    /// Saves through the setlist library; when `replace` is the playing setlist's path,
    /// the playing setlist takes the saved content and path, keeping its current step
    /// (lowered to the last) without loading it again.
    [[nodiscard]] setlist::SaveResult saveSetlist(setlist::Setlist const& setlist, std::string_view replace);
    /// Removes a user setlist file; ends the setlist when it was the one playing.
    [[nodiscard]] std::optional<Error> removeSetlist(std::string_view path);
    /// The tick's program-change step: takes the program the audio thread noted and goes
    /// to that step of a setlist whose switch is on (errors dropped).
    void stepByProgram();
    /// The audio thread notes program changes exactly while a setlist whose switch is
    /// on plays; opening, closing, saving and removing set it with this.
    void listenForPrograms();
    /// Keeps the asset loads of the next step's preset (prepared engine only) in place
    /// of those kept before, which are released.
    void preloadNext();
    /// The playing setlist, or null.
    ActiveSetlist const* activeSetlist() const noexcept { return playing ? &*playing : nullptr; }
    /// Raised by one on each open, each step gone to, a close, a save over the playing
    /// setlist and the removal of its file: the page polls it.
    std::uint64_t setlistRevisionNumber() const noexcept { return setlistRevision; }
    /// The next step's loads that preloadNext keeps.
    std::span<std::shared_ptr<AssetLoad> const> stepPreloadsHeld() const noexcept { return stepPreloads; }
    /// The setlist library, refreshed by its users and after every pack reload.
    setlist::Library& setlists() noexcept { return setlistLibrary; }

    // Presets (main thread).

    /// Applies a preset document (taken by value, moved through): a rig preset replaces
    /// the rig of the session track at `track` in one undoable edit labelled "Load "
    /// and its name, recording "/ui/presetName" and "/ui/presetPath" (removed for an
    /// empty path); a session preset replaces the whole session, keeping the current
    /// MIDI mappings. `notes`, when given, receives what reading brought up to date,
    /// also when the load then fails. `path` is the preset's library path, or empty.
    [[nodiscard]] std::optional<Error> loadPreset(json preset, std::uint64_t track, std::vector<std::string>* notes,
                                                  std::string_view path);
    /// loadPreset's worker: `asIs` keeps a session preset's own mappings (a recovery).
    [[nodiscard]] std::optional<Error> loadPresetFile(json preset, std::uint64_t track,
                                                      std::vector<std::string>* notes, std::string_view path,
                                                      bool asIs);
    /// The preset of the whole session (kind session) or of the rig of the track at
    /// `track` (kind rig; an empty rig past the last track), with the identities of the
    /// asset files it names.
    json makePreset(preset::Kind kind, preset::Meta const& meta, std::uint64_t track) const;
    /// The asset kind of a file put into `slot`: the first of the slot's kinds whose
    /// extensions hold the file's (in lower case), else the slot's first kind, else "".
    std::string assetKindFor(AssetSlot const& slot, std::string_view path) const;
    /// Starts loading every asset of the library preset at `path` and appends the loads;
    /// nothing when the preset can't be read.
    void preloadPreset(std::string_view path, std::vector<std::shared_ptr<AssetLoad>>& loads);
    /// Keeps the assets of up to the first four of these presets loading (prepared
    /// engine only) in place of those kept before, which are released.
    void preloadPresets(std::span<std::string const> paths);
    /// The preset loads preloadPresets keeps.
    std::span<std::shared_ptr<AssetLoad> const> presetPreloadsHeld() const noexcept { return presetPreloads; }

    // Crash recovery (main thread).

    /// Offers an autosaved session that a run which did not end cleanly left behind.
    void offerRecovery(Recovery offer) { recoveryOffer = std::move(offer); }
    /// The offer, or null once restored or discarded.
    Recovery const* recovery() const noexcept { return recoveryOffer ? &*recoveryOffer : nullptr; }
    /// Loads the offered session as it was saved (its own mappings) and drops the offer,
    /// leaving the autosaved file on disk; "there is nothing to restore" without one.
    [[nodiscard]] std::optional<Error> restoreRecovery();
    /// Drops the offer and then calls its discard function once; nothing without one.
    void discardRecovery();

    // Rig bundles (main thread): a preset carried to another machine with the asset
    // files its nodes name.

    /// A made bundle: its bytes (empty when none was made), the asset paths packed and
    /// those left out with why ({"path", "why"}), both in byte order, and the writer's
    /// refusal.
    struct ExportedBundle {
        std::vector<std::byte> bytes;
        std::vector<std::string> assets;
        json left = json::array();
        std::string error;
    };
    /// An imported bundle: the library path its preset was saved under (in "Imported"),
    /// the preset's name, the library paths of the installed files and the notes of
    /// loading it; or the error, with every other member empty.
    struct ImportedBundle {
        std::string path;
        std::string name;
        std::vector<std::string> assets;
        std::vector<std::string> notes;
        std::string error;
    };
    /// A bundle of the session (kind session) or of the rig of the track at `track`
    /// with the files its nodes name that a bundle can hold; factory content stays out
    /// unlisted, and a file the reader would refuse is listed in `left`.
    [[nodiscard]] ExportedBundle exportBundle(preset::Kind kind, preset::Meta const& meta,
                                              std::uint64_t track) const;
    /// Opens a bundle, installs its files into the user library, saves its preset into
    /// "Imported" and loads it: a rig into the track at `track`, a session whole. A rig
    /// for a track that is not there fails before anything is written.
    [[nodiscard]] ImportedBundle importBundle(std::span<std::byte const> bytes, std::uint64_t track);

    /// The largest latency of the active tracks' graphs, in samples; 0 without tracks.
    std::uint64_t latencySamples() const noexcept;
    /// Meters and taps of the first active, not leaving track with this id; null when
    /// there is none. Main thread (the pointed-to object may be read from any thread).
    StereoMeter* trackMeter(std::string_view trackId, MeterPoint point) const;
    ProcessingTime* trackCpu(std::string_view trackId) const;
    PitchTap* tunerTap(std::string_view trackId) const;
    /// Stops every measurement until a reader asks again.
    void unwatchMeters();
    /// Per-track processing time is measured only while this is on.
    void watchTrackCpu(bool on) noexcept { trackCpuWatch.store(on, std::memory_order_relaxed); }
    /// The tuner wants the output muted (ramped over 20 ms).
    void setTunerMute(bool on) noexcept { master.setTunerMute(on); }
    /// The practice log's input peak: enable, then exchange with 0 to read.
    void enablePracticePeak(bool on) noexcept { practiceSettings.enablePeak(on); }
    float takePracticePeak() noexcept { return practiceSettings.takePeak(); }
    StereoMeter& inputMeter() noexcept { return engineInputMeter; }
    StereoMeter& outputMeter() noexcept { return master.outputMeter(); }
    MasterMeters& masterMeters() noexcept { return master.meters(); }
    CallbackStats& callbackStats() noexcept { return callbacks; }
    /// The engine's CPU load: the callbacks' time against the audio they produced.
    ProcessingTime& cpuLoad() noexcept { return engineCpu; }
    // Telemetry and diagnostics readers (main thread): the logger and the practice sources
    // the engine was made with (null without), and the audio events waiting for a logger.
    diag::Logger* logger() const noexcept { return options.logger.get(); }
    PracticeSources* practiceSources() const noexcept { return practice.get(); }
    std::uint64_t audioEventsWaiting() const noexcept { return audioEvents.waiting(); }
    std::uint64_t audioEventsDropped() const noexcept { return audioEvents.droppedCount(); }
    /// The input guard; the host layer writes its settings.
    InputGuard& inputGuard() noexcept { return guard; }
    /// The capture of the last seconds of dry and processed audio; the recorder sets its
    /// length, collects its rings and reads it.
    RecordTap& recordTap() noexcept { return tap; }

    // Audio thread: no allocation, locks, waits or frees.

    /// One host block: `in` may have any channel count (also none) and fewer frames than
    /// `out`, whose frames past the input's are then fed silence; `out` is written over
    /// all its frames. MIDI offsets count from the block's start; `transport` is null
    /// when the host has none, and the engine's own clock runs instead.
    void process(ConstAudioBlock in, AudioBlock out, std::span<MidiEvent const> midi,
                 Transport const* transport) noexcept;
    /// After each process call: the callback's monotonic start and end (ns) and its
    /// frames. Feeds the callback statistics and the CPU load, and queues an overrun or
    /// late event for the log.
    void timeCallback(long long start, long long end, unsigned long frames) noexcept;
    /// Between blocks, when a host jumps or loops: silences what still sounds. Every
    /// module of the graphs being heard forgets its state (voices, delay lines, tails),
    /// and so does the master section.
    void resetAudio() noexcept;
    /// The pattern the drum player plays now; null when none. Audio thread (or the main
    /// thread while no audio runs).
    drums::DrumPattern const* drumPatternPlaying() const noexcept { return currentDrumPattern; }
    /// Some active track is soloed.
    bool anySolo() const noexcept;
    /// The strip gains a track's output ramps aim at: silence when it is muted, or when
    /// another track is soloed and it is not.
    static std::array<float, 2> stripTargets(Track const& track, bool anySolo) noexcept;

    // Read access (main thread).
    Document& session() noexcept { return document; }
    ModuleRegistry const& modules() const noexcept { return registry; }
    std::span<std::unique_ptr<Track> const> trackSlots() const noexcept { return tracks; }
    ProcessSpec const& processSpec() const noexcept { return spec; }
    bool isPrepared() const noexcept { return prepared; }
    /// The host input channel count of the last prepare; 0 before the first.
    std::uint64_t hostInputCount() const noexcept { return hostInputs; }
    bool areTracksFull() const noexcept { return tracksFull; }
    std::uint64_t rebuilds() const noexcept { return router.rebuilds(); }
    AssetManager& assets() noexcept { return assetManager; }
    /// The preset library, refreshed by its users and after every pack reload.
    preset::Library& presets() noexcept { return presetLibrary; }
    WorkerPool& workerPool() noexcept { return pool; }

    // Packs (main thread): the packs folder's module types, asset folders and library
    // items follow what the folder holds (EnginePacks.cpp).

    /// Rescans the packs folder (through its scan cache) and rebuilds what depends on it:
    /// the pack module types (native ones only where approved), the pack problems, the
    /// asset folders and every track in use; from the second reload on the libraries
    /// refresh too. Reports nothing: every problem becomes a text in packProblemTexts.
    void reloadPacks();
    /// Installs a pack archive into the packs folder and, when that succeeded, records the
    /// user's approval of its native library (when `install.allowNative` is set) and
    /// reloads at once. The install's result comes back as it was; a failed install
    /// changes nothing here.
    [[nodiscard]] pack::Installed installPack(std::span<std::byte const> archive, pack::InstallOptions install);
    /// installPack in two halves, so that the main thread never waits on the disk: this
    /// one starts the install and the scan after it on the worker pool and returns at
    /// once; `finished` is called on the worker when they are done, and must only hand
    /// over (post to the main thread, say), whence finishInstall is called.
    [[nodiscard]] std::shared_ptr<PendingInstall> startInstall(std::vector<std::byte> archive,
                                                               pack::InstallOptions install,
                                                               std::function<void()> finished);
    /// Main thread, once the pending install is done: reloads from the worker's scan when
    /// the install succeeded, and gives the install's result as installPack would.
    /// Nothing changes for one that failed or is not done (its result then says so).
    [[nodiscard]] pack::Installed finishInstall(PendingInstall& pending);
    /// Replaces the asset folders but keeps the current pack map; nothing is rescanned.
    void setAssetLocations(AssetLocations locations);
    /// The packs of the last reload, in scan order.
    std::span<pack::Pack const> loadedPacks() const noexcept { return packs; }
    /// Problem texts by pack id ("" for the packs folder as a whole); only ids with problems.
    std::map<std::string, std::vector<std::string>> const& packProblemTexts() const noexcept { return packProblems; }
    /// How many reloads have run.
    std::uint64_t packReloadCount() const noexcept { return packReloads; }

    // Master section and transport (any thread reads; relaxed).
    float masterGainNow() const noexcept { return master.gainNow(); }
    bool isMasterMuted() const noexcept { return master.isMuted(); }
    bool isMasterBypassed() const noexcept { return master.isBypassed(); }
    bool isLimiterOn() const noexcept { return master.isLimiterOn(); }
    MusicClock const& clock() const noexcept { return practiceSettings.clock(); }
    MetronomeSettings const& metronome() const noexcept { return practiceSettings.metronome(); }
    DrumSettings const& drums() const noexcept { return practiceSettings.drums(); }
    std::string const& drumPattern() const noexcept { return practiceSettings.drumPattern(); }
    SpeedTrainerSettings const& trainer() const noexcept { return practiceSettings.trainer(); }

    /// Serves mapped commands the engine does not serve itself (the app keeps the riff
    /// catcher's audio with it); empty until the host sets it. Main thread.
    std::function<void(std::string_view command)> commandHook;

private:
    // The steps of the tick and of loading (main thread).

    /// Matches the engine's tracks to the session's by id; `force` marks every match stale.
    void syncTracks(bool force);
    /// Posts a measuring job for each requested track, then writes the newest results
    /// into the tracks' "autoLevel" as one not-undoable edit. Part of the tick.
    void level();
    /// Follows the session's drum pattern path: starts its load and offers the loaded
    /// pattern (or none) to the audio thread once. Part of the tick.
    void syncDrums();
    /// Carries "master" (and then "transport") into what the audio thread reads.
    void syncMaster();
    /// Turns the MIDI hits since the last tick into actions: the presses, each position
    /// once and in ascending order, then the moved parameters as one edit. Part of the tick.
    void writeBackMidi();
    /// One mapped press: a setlist step, a preset loaded into a track, a scene or a command.
    void actOnPress(mappings::Mapping const& press);

    void processSpan(ConstAudioBlock in, AudioBlock out, std::span<MidiEvent const> midi, std::uint64_t start,
                     std::uint64_t count, Transport const& transport) noexcept;
    void processPiece(ConstAudioBlock in, AudioBlock out, std::span<MidiEvent const> midi,
                      Transport const& transport) noexcept;
    void processTrack(Track& track, ConstAudioBlock in, AudioBlock out, std::span<MidiEvent const> midi,
                      Transport const& transport, float guardGain, bool soloing) noexcept;
    /// The length of the next span of at most `frames`: the trainer's, without a host
    /// transport and with practice sources; else all of them.
    std::uint64_t nextSpanFrames(std::uint64_t frames, bool hostTransport) noexcept;
    /// When the take plays into the input: the input copied into the re-amp buffer with
    /// the take mixed in, which the piece then uses as its input; else `in` itself.
    ConstAudioBlock reampInput(ConstAudioBlock in, std::uint64_t frames) noexcept;
    /// The practice sources that join the output after the record tap and before the
    /// tuner mute: metronome, drums, backing track and a take played to the output.
    void addPracticeOutput(AudioBlock out, Transport const& transport) noexcept;
    /// Forgets the audio side's running state (clock, limiter, detectors, guard window).
    void resetAudioSide() noexcept;
    void syncTransport();
    void freeSlot(Track& track);
    void submitSilence(Track& track);
    /// The rebuild half of reloadPacks, from a fingerprint and the scan taken with it.
    void applyPacks(std::string fingerprint, pack::Scan scan);
    ModuleRegistry registry;
    std::map<std::string, std::set<std::string>, std::less<>> pressCache;
    EngineOptions options;
    WorkerPool pool;
    AssetManager assetManager;
    /// Destroyed before the pool, which still runs the rescans in flight.
    preset::Library presetLibrary{pool};

    // Module presets: the library beside the preset library, and the settings of one node
    // of a track's rig captured, saved, opened and applied. Main thread.
public:
    /// The module preset library, refreshed by its users and after every pack reload.
    modulepreset::Library& modulePresets() noexcept { return modulePresetLibrary; }
    /// The document path of the node with this id in the rig of the session track at
    /// `track` ("/tracks/0/rig/nodes/2"); nothing, with `error` set, when there is none.
    [[nodiscard]] std::optional<std::string> nodePath(std::uint64_t track, std::string_view node,
                                                      std::string& error) const;
    /// The node's settings as a module preset of its installed module; nothing, with
    /// `error` set, when the node or its module is missing.
    [[nodiscard]] std::optional<modulepreset::ModulePreset> captureModulePreset(std::uint64_t track,
                                                                                std::string_view node,
                                                                                std::string name,
                                                                                std::string description,
                                                                                std::string& error) const;
    /// Captures the node and saves it into the user library in place of `replace` (a
    /// library path, or empty for a new file).
    [[nodiscard]] modulepreset::Library::Saved saveModulePreset(std::uint64_t track, std::string_view node,
                                                                std::string name, std::string description,
                                                                std::string_view replace);
    /// Reads the module preset at a library path and applies it to the node.
    [[nodiscard]] std::optional<Error> openModulePreset(std::string_view path, std::uint64_t track,
                                                        std::string_view node,
                                                        std::vector<std::string>* notes);
    /// Settles the preset onto the node's installed module and makes it the node's
    /// settings in one undoable edit labelled "Load " and the preset's name: parameters it
    /// does not list go (momentary ones stay as they are), asset slots it does not list
    /// keep their files. `notes`, when given, receives what settling changed, on success
    /// only.
    [[nodiscard]] std::optional<Error> applyModulePreset(modulepreset::ModulePreset const& preset,
                                                         std::uint64_t track, std::string_view node,
                                                         std::vector<std::string>* notes);
    /// Whether a document path names a momentary parameter of a rig node
    /// ("/tracks/0/rig/nodes/1/params/record"): the document keeps such sets out of undo,
    /// and applying a module preset leaves them as they are. Caches each module's
    /// momentary ids until packs are reloaded.
    bool isPress(std::string_view path);

private:
    /// Destroyed before the pool, like the preset library.
    modulepreset::Library modulePresetLibrary{pool};
    /// Destroyed before the pool, as the preset library.
    setlist::Library setlistLibrary{pool};
    std::optional<ActiveSetlist> playing;
    std::uint64_t setlistRevision = 0;
    std::vector<std::shared_ptr<AssetLoad>> stepPreloads;
    std::vector<std::shared_ptr<AssetLoad>> presetPreloads;
    std::optional<Recovery> recoveryOffer;
    Document document;
    ChangeRouter router{*this,
                        {options, bindings, levelRequests, [this](bool force) { syncTracks(force); },
                         [this] { syncMaster(); }}};
    Document::Subscription subscription;
    ProcessSpec spec{48000.0, 512, 2, 2};
    std::uint64_t hostInputs = 0;
    std::uint64_t hostOutputs = 0;
    bool prepared = false;
    bool tracksFull = false;
    std::vector<std::unique_ptr<Track>> tracks;
    std::vector<pack::Pack> packs;
    std::map<std::string, std::vector<std::string>> packProblems;
    std::string packFingerprint;
    std::uint64_t packReloads = 0;
    std::chrono::steady_clock::time_point lastPackCheck = std::chrono::steady_clock::now();
    PackWatch packWatch;  ///< the packs folder check running on the pool, if any
    std::set<std::string> levelRequests;
    /// Per track id the ticket of its newest measuring job; only grows.
    std::map<std::string, std::uint64_t> levelTickets;
    ControlBindings bindings{*this, master};
    diag::RtEvents audioEvents;
    std::shared_ptr<PracticeSources> practice;
    // Audio side of the practice sources and the record tap, sized by prepare.
    RecordTap tap;
    AudioBuffer reamp;  ///< max(1, hostInputs) channels: the input with a take mixed in
    PracticeSettings practiceSettings;
    // Audio side of block processing, sized by prepare.
    InputGuard guard;
    CallbackStats callbacks;
    ProcessingTime engineCpu;
    StereoMeter engineInputMeter;
    MasterSection master;
    std::atomic<bool> trackCpuWatch{false};
    std::array<MidiEvent, GraphRuntime::maxMidiPerPiece> spanMidi{};
    std::array<MidiEvent, GraphRuntime::maxMidiPerPiece> pieceMidi{};
    std::shared_ptr<LevelInbox> levelInbox = std::make_shared<LevelInbox>();
    EngineClock ownClock;  ///< the transport when the host gives none
    // The drum pattern (its wanted path is the practice settings' drumPattern): the
    // hand-off, the path's load, and whether the load's outcome (or the absence of a
    // pattern) was offered.
    DrumHandoff drumHandoff;
    std::shared_ptr<AssetLoad> drumPatternLoad;
    bool drumPatternSent = true;
    /// Audio thread: the pattern the drum player gets; the hand-off keeps it alive.
    drums::DrumPattern const* currentDrumPattern = nullptr;
};

}  // namespace kv
