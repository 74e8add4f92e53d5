#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kv/base/AtomicWrite.h"
#include "kv/base/AudioBlock.h"
#include "kv/protocol/RequestTable.h"
#include "kv/record/CatcherSettings.h"
#include "kv/record/Take.h"
#include "kv/record/TakePlayer.h"
#include "kv/record/Takes.h"
#include "kv/record/WavWriter.h"

namespace kv {
class Engine;
}

namespace kv::record {

namespace detail {

/// What tests put in place of the recorder's clock, disk and pace.
struct RecorderSeams {
    /// The file calls of every WAV file the recorder writes.
    WavFileCalls files = systemWavFileCalls();
    /// The file calls of a recorded take's finished take.json.
    kv::detail::FileCalls records = kv::detail::systemFileCalls();
    /// The monotonic clock of a stop's wait; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    /// Runs after every copy out of the tap's ring, before the position is looked at
    /// again, with the tap's mutex held; empty: nothing.
    std::function<void()> copied;
    /// Writes a re-amped take's processed.wav and an imported take's di.wav (32-bit
    /// float); empty: kv::writeWav.
    std::function<bool(std::filesystem::path const&, ConstAudioBlock, double sampleRate, std::string& error)>
        writeAudio;
    /// Reads the whole file being imported, after its size was checked; empty: the disk.
    std::function<std::optional<std::vector<std::byte>>(std::filesystem::path const&)> readFile;
};

}  // namespace detail

/// How the app sets up its recorder.
struct RecorderOptions {
    std::filesystem::path folder;  ///< the takes folder: the data root's "Takes"
    /// Whether a writer thread copies audio; without it nothing is copied unless the
    /// owner calls `pump`.
    bool threaded = true;
    /// The catcher's settings when the settings file is missing or unreadable.
    CatcherSettings catcher;
    /// The data root's "RiffCatcher.json"; empty: settings are neither read nor written.
    std::filesystem::path catcherFile;
    /// Moves a file or folder to the bin; empty: removed takes are deleted at once.
    std::function<bool(std::filesystem::path const&)> trash;
    /// Shows a file or folder in the file manager; may be empty.
    std::function<bool(std::filesystem::path const&)> reveal;
    /// Asks for a file and later calls the completion with it, or with nothing when the
    /// user cancels; may be empty.
    std::function<void(std::function<void(std::optional<std::filesystem::path>)>)> chooseFile;
    /// The engine's take player; empty: nothing can be played.
    std::shared_ptr<TakePlayer> player;
    detail::RecorderSeams seams;
};

/// The app's take recorder and riff catcher. The engine's record tap keeps the last
/// seconds of the dry input and the processed output in its ring (this object sets the
/// length: the catcher's seconds + 2 when the catcher is on, else 10); a writer thread
/// copies what the audio thread wrote into a take folder, di.wav and processed.wav, the
/// processed side shifted by the rig's latency so that both files line up frame by frame,
/// and writes a riff the catcher was asked to keep as a take of its own.
///
/// The engine outlives the recorder; the app shell owns the recorder.
///
/// Threads:
/// - main thread: construction, destruction, start, stop, keep, setCatcher, the take
///   operations below, and pump when there is no writer thread;
/// - the writer thread ("kv-recorder"): a pass (pumpRecording, then pumpKeeping) and, while
///   a take or a riff is in hand, a 50 ms wait that only the end of the recorder cuts
///   short; with neither, it sleeps until `start`, `keep` or the end wakes it, so an idle
///   recorder costs no wake-ups;
/// - the audio thread only fills the tap. It never waits for the recorder: the recorder
///   copies out of a ring only under the tap's reader lock, which the audio thread never
///   takes, and keeps out of the frames the audio thread may be overwriting.
/// - any thread: the read accessors.
///
/// Locks: the state mutex guards the take being recorded, the messages and the queued
/// riff; it is always taken before the tap's mutex, which the writer holds only while it
/// copies out of the ring, never while it writes to disk. The writer mutex guards `quit` and
/// `workArrived`.
class Recorder {
public:
    using Clock = std::chrono::steady_clock;

    /// The take being recorded.
    struct Recording {
        explicit Recording(detail::WavFileCalls files) : dry(files), processed(files) {}

        Take take;
        std::uint64_t generation = 0;  ///< the tap's generation when recording began
        std::uint64_t readFrame = 0;   ///< the next tap frame to copy
        std::uint64_t startFrame = 0;  ///< the take's first tap frame
        std::uint64_t endFrame = 0;    ///< where it ends, once stopping
        bool stopping = false;
        Clock::time_point stoppedAt{};
        WavWriter dry;  ///< no file when the take has no inputs
        WavWriter processed;
        std::array<std::vector<float>, 2> dryLanes, processedLanes;  ///< reused by every pass
    };

    /// A riff waiting for the writer thread: dry frames [from, to) of the tap, the
    /// processed ones `latency` frames later.
    struct Keeping {
        std::uint64_t generation = 0;
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::uint64_t latency = 0;
        double sampleRate = 48000.0;
        std::uint64_t inputs = 0;
        double created = 0.0;  ///< seconds since 1970, when it was asked for
        json rig;
    };

    /// What the last play asked for, until the player has played it and stopped.
    struct PlayNotice {
        std::string take;
        bool processed = false;  ///< processed.wav plays, else di.wav
        bool loop = false;
        bool confirmed = false;     ///< the player was seen playing this command
        std::uint64_t command = 0;  ///< the player's id of the play command
        Clock::time_point issued{};
    };

    /// A re-amp: its worker writes `error` and then sets `done`, its last touch.
    struct Rendering {
        std::string take;  ///< the source take
        std::thread thread;
        std::atomic<bool> done{false};
        std::string error;
    };

    /// One import: its worker writes `ok` and `error` and then sets `done`, its last touch.
    struct Importing {
        std::thread thread;  ///< none when it ran on the caller's thread
        std::atomic<bool> done{false};
        bool ok = false;
        std::string error;
    };

    /// Reads the catcher's settings file over the options' settings, sets the tap's
    /// length and starts the writer thread when the options ask for one.
    Recorder(Engine& engine, RecorderOptions options);
    /// Waits for a re-amp and the imports, ends the writer thread, then finishes the take being recorded (up
    /// to the frame the audio thread had reached) and writes a queued riff, on the calling thread.
    ~Recorder();
    Recorder(Recorder const&) = delete;
    Recorder& operator=(Recorder const&) = delete;

    // Main thread.

    /// Begins a take at the frame the audio thread writes next: its folder, take.json and
    /// audio files are made now. "already recording", "the last take is still being
    /// written", "the sound card is not running", or what making its folder or files
    /// reported (a folder made is then removed).
    [[nodiscard]] bool start(std::string& error);
    /// Ends the take at the frame the audio thread reached; the writer finishes it,
    /// waiting up to a second for the processed frames the latency still owes. Nothing
    /// without a running take.
    void stop();
    /// A take is being recorded and is not stopping.
    bool recording() const;
    /// One writer pass, for an owner without the writer thread.
    void pump();
    /// How many seconds the tap holds: the catcher's seconds + 2 when it is on, else 10.
    double tapSeconds() const noexcept;

    /// Asks the writer to keep the last `seconds` played (the catcher's length when
    /// absent or longer) as a take. "the riff catcher is off", "the last riff is still
    /// being kept", "the sound card is not running" or "nothing has been played yet".
    [[nodiscard]] bool keep(std::optional<double> seconds, std::string& error);
    /// Switches the catcher and sets its length (clamped to 30..300); an absent value
    /// stays. A change empties the catcher's memory and is written to the settings file.
    /// Refused while a take is recorded or a riff kept.
    [[nodiscard]] bool setCatcher(std::optional<bool> on, std::optional<double> seconds, std::string& error);
    CatcherSettings const& catcher() const noexcept { return settings; }

    /// Renames or removes (through the options' `trash`) a take; refused with "the take
    /// is being recorded" for the take being recorded or written and for the riff the
    /// catcher is writing, whose take.json the writer still rewrites.
    [[nodiscard]] bool renameTake(std::string_view id, std::string name, std::string& error);
    [[nodiscard]] bool removeTake(std::string_view id, std::string& error);

    // Playing and re-amping takes (main thread).

    /// Plays a take's processed.wav (heard as recorded) or di.wav (through the current
    /// rig) from `startSeconds`, at the engine's rate. "no take '<id>'", what readWav
    /// reports, "the take holds no audio" or "the sound card is not running".
    [[nodiscard]] bool play(std::string_view id, bool processed, bool loop, double startSeconds,
                            std::string& error);
    /// Stops the player in any case; clears the play notice.
    void stopPlaying();
    /// The file to load when the take becomes the backing track: processed.wav, else di.wav.
    std::optional<std::filesystem::path> audioOf(std::string_view id) const;
    /// Starts re-amping the take's DI through the current session on a thread of its own,
    /// into a new take of kind reamped. "a take is already being re-amped", "no take
    /// '<id>'" or "the take has no DI to re-amp"; the worker's message arrives as `error`
    /// after the tick that collects it.
    [[nodiscard]] bool render(std::string_view id, std::string& error);
    /// Collects a re-amp whose worker is done; nothing otherwise.
    void endRender();
    /// Waits for the re-amp worker to end; the record stays until endRender.
    void waitForRender();

    // Importing audio files as takes (main thread).

    /// Starts importing a WAV, FLAC or MP3 file as a take of kind imported, at the
    /// engine's rate once it was prepared; the outcome reaches `error` through endImports
    /// (at once without the writer thread).
    void importFile(std::filesystem::path const& file);
    /// Imports a file opened as the backing track unless it lies in the takes folder.
    void keepImported(std::filesystem::path const& file);
    /// Collects the imports that ended.
    void endImports();
    /// Waits for every import to end, then collects them.
    void waitForImports();

    // The page's requests and what it is shown (main thread).

    /// Answers one of the recorder's, the takes' and the catcher's requests with
    /// {"ok": true, "value": …} or {"ok": false, "error": …}; never throws.
    json handle(std::string_view name, json const& argument);
    using Handler = std::function<json(Recorder&, std::string_view name, json const& argument)>;
    /// The recorder's, the takes' and the catcher's requests, bound once.
    static protocol::RequestTable<Handler> const& requestTable();
    json state() const;
    json catcherState() const;
    /// [recording 0/1, seconds recorded, dropped frames, play position s, play length s,
    /// catcher's held seconds], the seconds rounded to hundredths.
    json telemetry() const;
    /// [held seconds, keeping 0/1].
    json catcherTelemetry() const;
    /// Every take as the page lists it, newest first.
    json takesJson() const;
    /// The tick: collects the tap's returned rings when its lock is free, ends a finished
    /// re-amp and imports, and ages the play notice.
    void update();

    // Any thread.

    /// The last message of recording ("" after a take that went well).
    std::string error() const;
    /// The last message of keeping a riff.
    std::string catcherError() const;
    /// The id of the last take the catcher made, or "".
    std::string lastKept() const;
    /// The id of the take being recorded or still being written.
    std::optional<std::string> takeInProgress() const;
    /// A riff is being kept (asked for and not yet written).
    bool keeping() const noexcept { return keepingNow.load(std::memory_order_acquire); }
    /// Counters that move after every change of the takes or recording state, and of the
    /// catcher's state; they start at 1.
    std::uint64_t revision() const noexcept { return revisionCount.load(std::memory_order_acquire); }
    std::uint64_t catcherRevision() const noexcept {
        return catcherRevisionCount.load(std::memory_order_acquire);
    }
    Takes const& takes() const noexcept { return takesFolder; }

private:
    void writerLoop();
    /// A take or a queued riff is in hand (takes the state mutex).
    bool hasWork() const;
    /// Wakes an idle writer: new work was handed to it.
    void wakeWriter();
    /// One pass over the take being recorded: copies what the audio thread wrote, up to
    /// the take's end, and finishes it there.
    void pumpRecording();
    /// Writes a queued riff.
    void pumpKeeping();
    /// Writes one riff as a take of kind captured; its id, or nothing with `error` set
    /// (and no take left behind).
    std::optional<std::string> writeKept(Keeping const& riff, std::string& error);
    /// Closes the take's files, saves its take.json and drops it. State mutex held.
    void finish();
    /// The message of a take whose audio the disk refused, naming a full disk as such.
    static std::string refusedTake(Recording const& take);
    /// Why a take must not be renamed or removed now. State mutex held.
    bool refused(std::string_view id, std::string& error) const;
    Clock::time_point now() const;
    /// The tap's sample rate: the engine's last prepare's, 48000 before any.
    double engineRate() const;
    json removeRequest(std::string const& id);
    json revealRequest(std::string const& id);
    json importRequest(json const& argument);

    Engine& engine;
    RecorderOptions options;
    Takes takesFolder;
    CatcherSettings settings;  ///< written on the main thread under the state mutex
    std::atomic<std::uint64_t> revisionCount{1};
    std::atomic<std::uint64_t> catcherRevisionCount{1};

    mutable std::mutex stateMutex;
    std::unique_ptr<Recording> current;
    std::string errorText;
    std::unique_ptr<Keeping> pendingKeep;
    std::atomic<bool> keepingNow{false};
    std::string riffId;  ///< the riff being written, once it has a folder
    std::string lastKeptId;
    std::string catcherErrorText;
    /// True for the recorder's life; callbacks that may outlive it hold it weakly.
    std::shared_ptr<bool> alive;

    // Main thread only.
    std::optional<PlayNotice> playNotice;
    std::unique_ptr<Rendering> rendering;
    std::vector<std::unique_ptr<Importing>> importing;
    bool choosing = false;  ///< the open dialog is up

    std::mutex writerMutex;
    std::condition_variable wake;
    bool quit = false;
    bool workArrived = false;  ///< set by wakeWriter, cleared by each pass
    std::thread writer;
};

/// The rig a take keeps: the whole session as a session preset, named after the
/// session's "ui" "presetName" (empty when missing). Main thread.
json rigOf(Engine& engine);

}  // namespace kv::record
