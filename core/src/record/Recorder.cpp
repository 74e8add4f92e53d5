/*
 * Records takes by copying sound from the engine's tap into WAV files. `start` makes the folder
 * and files and sets `current`; each pass of `pumpRecording` copies what has arrived since the
 * last; `stop` just marks where the take ends, and the pass that reaches that frame calls `finish`
 * to trim, close and save it. Passes run on the writer thread, or in `pump` when the recorder is
 * not threaded. `stateMutex` guards the current take and the error texts, `writerMutex` the flags
 * that wake or end the thread.
 */
#include "kv/record/Recorder.h"

#include <algorithm>
#include <span>
#include <system_error>

#include "TakeFiles.h"
#include "TapCopy.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/JsonRead.h"
#include "kv/base/ThreadName.h"
#include "kv/engine/Engine.h"
#include "kv/engine/RecordTap.h"
#include "kv/preset/Preset.h"

namespace kv::record {
namespace {

/// The most frames one copy moves: the writer's buffers stay this size.
constexpr std::uint64_t recordBlockFrames = 8192;
// The time between two passes while there is work: at 48000 Hz about 2400 frames arrive in it,
// well under one block.
constexpr auto writerPause = std::chrono::milliseconds(50);
/// How long a stopped take waits for the processed frames its latency still owes.
constexpr auto latencyWait = std::chrono::seconds(1);

// Unsigned subtraction that stops at zero instead of wrapping: position 100 less a latency of 256
// gives 0.
std::uint64_t framesLess(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : 0;
}

}  // namespace


json rigOf(Engine& engine) {
    preset::Meta meta;
    meta.name = jsonRead::text(jsonRead::object(engine.session().root(), "ui"), "presetName");
    return engine.makePreset(preset::Kind::session, meta, 0);
}

Recorder::Recorder(Engine& engine, RecorderOptions givenOptions)
    : engine(engine),
      options(std::move(givenOptions)),
      takesFolder(options.folder),
      settings(options.catcher),
      alive(std::make_shared<bool>(true)) {
    // Settings from the file, where one is named, replace the given ones before the tap is sized
    // by them.
    if (!options.catcherFile.empty()) settings = readCatcherSettings(options.catcherFile, settings);
    engine.recordTap().enable(tapSeconds());
    // Started last, when the members and the tap its passes use are ready.
    if (options.threaded) writer = std::thread([this] { writerLoop(); });
}

// Renders and imports end first, then the writer thread; after its join the last passes run here,
// with no other thread pumping. A take still running is ended at the tap's present position, as
// `stop` would do.
Recorder::~Recorder() {
    waitForRender();
    endRender();
    waitForImports();
    if (writer.joinable()) {
        {
            std::lock_guard const lock(writerMutex);
            quit = true;
        }
        wake.notify_all();
        writer.join();
    }
    {
        std::lock_guard const state(stateMutex);
        if (current) {
            Recording& take = *current;
            if (!take.stopping) {
                RecordTap::View const seen = engine.recordTap().view();
                take.endFrame =
                    std::max(take.startFrame, seen.generation == take.generation ? seen.position : take.readFrame);
                take.stopping = true;
            }
            // The last pass copies up to the end at once: nothing waits for the latency.
            take.stoppedAt = now() - latencyWait;
        }
    }
    pumpRecording();
    pumpKeeping();
}

Recorder::Clock::time_point Recorder::now() const {
    return options.seams.now ? options.seams.now() : Clock::now();
}

// The length asked of the tap: two seconds more than the catcher keeps, so 60 gives 62, or 10
// seconds when the catcher is off.
double Recorder::tapSeconds() const noexcept {
    return settings.on && settings.seconds > 0.0 ? settings.seconds + 2.0 : 10.0;
}

// The folder and files are made without `stateMutex`, and the writer sees the take when it is
// complete. As the check and the assignment lock separately, calls of `start` must not overlap.
bool Recorder::start(std::string& error) {
    {
        std::lock_guard const state(stateMutex);
        if (current) {
            error = current->stopping ? "the last take is still being written" : "already recording";
            return false;
        }
    }
    Take take;
    take.kind = TakeKind::recorded;
    RecordTap::View seen;
    {
        RecordTap::Reading const tap(engine.recordTap());
        // This position becomes the take's first frame. It is read before the files are made, so
        // sound that arrives during that work still belongs to the take.
        seen = tap.view();
        if (seen.ring == nullptr || seen.ring->capacity == 0) {
            error = "the sound card is not running";
            return false;
        }
        take.sampleRate = tap.sampleRate();
        take.inputs = static_cast<std::size_t>(tap.inputs());
    }
    take.created = detail::secondsNow();
    take.latency = static_cast<std::size_t>(engine.latencySamples());
    take.rig = rigOf(engine);
    if (!takesFolder.create(take, error)) return false;

    auto recording = std::make_unique<Recording>(options.seams.files);
    std::filesystem::path const folder = takesFolder.folderOf(take.id);
    if ((take.inputs > 0 &&
         !detail::openWav(recording->dry, folder / Takes::diFile, take.inputs, take.sampleRate, error)) ||
        !detail::openWav(recording->processed, folder / "processed.wav", 2, take.sampleRate, error)) {
        // The file writers go before the folder, so that none of its files is held open while it
        // is deleted.
        recording.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return false;
    }
    recording->take = std::move(take);
    recording->generation = seen.generation;
    recording->readFrame = recording->startFrame = recording->endFrame = seen.position;
    {
        std::lock_guard const state(stateMutex);
        current = std::move(recording);
        errorText.clear();
    }
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
    wakeWriter();
    return true;
}

void Recorder::stop() {
    {
        std::lock_guard const state(stateMutex);
        if (!current || current->stopping) return;
        Recording& take = *current;
        RecordTap::View const seen = engine.recordTap().view();
        // After a restart the tap's position no longer counts the take's frames, so the take ends
        // with what was copied. The `max` keeps the end from falling before the start.
        take.endFrame = std::max(take.startFrame, seen.generation == take.generation ? seen.position : take.readFrame);
        take.stopping = true;
        take.stoppedAt = now();
    }
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
    wake.notify_all();
}

bool Recorder::recording() const {
    std::lock_guard const state(stateMutex);
    return current && !current->stopping;
}

void Recorder::pump() {
    pumpRecording();
    pumpKeeping();
}

void Recorder::writerLoop() {
    nameThisThread("kv-recorder");
    std::unique_lock lock(writerMutex);
    while (!quit) {
        // Cleared before the pass, not after it: work that arrives during the pass sets the flag
        // again, and the idle wait below ends at once.
        workArrived = false;
        lock.unlock();
        pumpRecording();
        pumpKeeping();
        bool const idle = !hasWork();
        lock.lock();
        if (idle) {
            // Nothing to copy until a take starts or a riff is kept, which set the flag
            // under this mutex: one that came after the look above is not missed.
            wake.wait(lock, [this] { return quit || workArrived; });
            continue;
        }
        // A notification alone does not end the wait: passes keep their pace.
        auto const until = Clock::now() + writerPause;
        while (!quit && wake.wait_until(lock, until) != std::cv_status::timeout) {
        }
    }
}

bool Recorder::hasWork() const {
    std::lock_guard const state(stateMutex);
    return current != nullptr || pendingKeep != nullptr;
}

void Recorder::wakeWriter() {
    {
        std::lock_guard const lock(writerMutex);
        workArrived = true;
    }
    wake.notify_all();
}

// One pass, under `stateMutex` throughout. Dry frames are read at `readFrame` and processed ones
// `latency` later, so both files line up: with a latency of 256, what went in at frame 1000 is
// paired with what came out at 1256.
void Recorder::pumpRecording() {
    std::lock_guard const state(stateMutex);
    if (!current) return;
    Recording& take = *current;
    RecordTap& tap = engine.recordTap();
    auto const endHere = [&take] {
        // With the end set to what was already copied, nothing is left to read and the take can
        // finish in this same pass.
        take.endFrame = take.readFrame;
        take.stopping = true;
    };

    RecordTap::View const seen = tap.view();
    // A restart, or a ring of another length: the take ends with what was copied.
    if (seen.generation != take.generation) endHere();
    std::uint64_t const latency = take.take.latency;
    // A frame can be copied once its processed counterpart has arrived, which is `latency` frames
    // later.
    std::uint64_t const available = framesLess(seen.position, latency);
    std::uint64_t limit = available;
    if (take.stopping)
        limit = now() - take.stoppedAt < latencyWait ? std::min(take.endFrame, available) : take.endFrame;

    while (take.readFrame < limit) {
        // 20000 waiting frames go as 8192, 8192 and 3616.
        std::uint64_t const frames = std::min(limit - take.readFrame, recordBlockFrames);
        // Both files are asked before the block is read, so neither gets a block the other has no
        // room for.
        if (take.processed.full(frames) || (take.dry.isOpen() && take.dry.full(frames))) {
            errorText = "the take reached the most a WAV file can hold, and was stopped";
            endHere();
            break;
        }
        detail::TapCopy dry;
        detail::TapCopy processed;
        {
            // The reading ends with this scope, before anything is written to disk.
            RecordTap::Reading const reading(tap);
            dry = detail::readPair(reading, take.generation, RecordTap::dryLeft, take.readFrame, frames,
                                   take.dryLanes, options.seams.copied);
            if (!dry.restarted)
                processed = detail::readPair(reading, take.generation, RecordTap::processedLeft,
                                             take.readFrame + latency, frames, take.processedLanes,
                                             options.seams.copied);
        }
        // The tap restarted during the copy: nothing of this block is written, and the take ends
        // with the block before it.
        if (dry.restarted || processed.restarted) {
            endHere();
            break;
        }
        if ((take.dry.isOpen() && !detail::writeLanes(take.dry, take.dryLanes)) ||
            !detail::writeLanes(take.processed, take.processedLanes)) {
            errorText = refusedTake(take);
            endHere();
            break;
        }
        // Both copies cover the same stretch of the take, so the larger gap counts rather than the
        // sum: 100 and 40 add 100.
        take.take.dropped += std::max(dry.dropped, processed.dropped);
        take.readFrame += frames;
    }

    // `endFrame` has a meaning only once the take is stopping.
    if (take.stopping && take.readFrame >= take.endFrame) {
        finish();
        return;
    }
    // The sizes follow every pass, so a take cut short by a crash still opens whole.
    if ((take.dry.isOpen() && !take.dry.updateHeader()) || !take.processed.updateHeader()) {
        errorText = refusedTake(take);
        endHere();
        finish();
    }
}

std::string Recorder::refusedTake(Recording const& take) {
    int const reason = take.processed.refusal() != 0 ? take.processed.refusal() : take.dry.refusal();
    return kv::detail::isDiskFull(reason) ? "the disk is full; the take was stopped"
                                              : "the disk refused the take; it was stopped";
}

// Called with `stateMutex` held and a current take, which is gone afterwards: callers must not use
// their reference to it again.
void Recorder::finish() {
    Recording& take = *current;
    // The take is as long as its files, whatever stopped it: a block the disk refused
    // may have reached one file and not the other, so both keep what they share.
    std::uint64_t frames = take.processed.frames();
    if (take.dry.isOpen()) frames = std::min(frames, take.dry.frames());
    bool const cut = (!take.dry.isOpen() || take.dry.keepFirst(frames)) && take.processed.keepFirst(frames);
    take.take.frames = frames;
    // `close` stands first so that it runs even when the cut failed.
    bool const dryClosed = take.dry.close() && cut;
    bool const processedClosed = take.processed.close();
    std::string message;
    if (!detail::saveWith(takesFolder, take.take, message, options.seams.records)) {
        // A disk that refused the audio refuses the record too: the first cause is the
        // one to tell, and the take's files still give its length when it is listed.
        if (errorText.empty()) errorText = message;
    } else if (errorText.empty() && !(dryClosed && processedClosed))
        errorText = "the disk refused to close the take's files";
    else if (errorText.empty() && take.take.dropped > 0)
        errorText = "the disk fell behind: " + std::to_string(take.take.dropped) + " samples of the take are silence";
    current.reset();
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
}

// The caller holds `stateMutex`. An empty `riffId` means no riff is being written, so it must not
// match an empty id.
bool Recorder::refused(std::string_view id, std::string& error) const {
    if (current && current->take.id == id) {
        error = "the take is being recorded";
        return true;
    }
    if (!riffId.empty() && riffId == id) {
        // Its take.json is written again once the riff is whole.
        error = "the take is being recorded";
        return true;
    }
    return false;
}

bool Recorder::renameTake(std::string_view id, std::string name, std::string& error) {
    {
        std::lock_guard const state(stateMutex);
        // Check and change share one lock, so a take cannot become the current one in between.
        if (refused(id, error) || !takesFolder.rename(id, std::move(name), error)) return false;
    }
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

bool Recorder::removeTake(std::string_view id, std::string& error) {
    {
        std::lock_guard const state(stateMutex);
        if (refused(id, error) || !takesFolder.remove(id, options.trash, error)) return false;
    }
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

std::string Recorder::error() const {
    std::lock_guard const state(stateMutex);
    return errorText;
}

std::string Recorder::catcherError() const {
    std::lock_guard const state(stateMutex);
    return catcherErrorText;
}

std::string Recorder::lastKept() const {
    std::lock_guard const state(stateMutex);
    return lastKeptId;
}

// Also names a stopped take whose files are not finished yet, for which `recording` already
// answers false.
std::optional<std::string> Recorder::takeInProgress() const {
    std::lock_guard const state(stateMutex);
    if (!current) return std::nullopt;
    return current->take.id;
}

}  // namespace kv::record
