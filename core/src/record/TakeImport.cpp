// Importing an audio file as a take of kind imported: read and decoded whole on a
// worker thread (or on the caller's without threads), brought to the engine's rate and
// written as the new take's di.wav.

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "TakeFiles.h"
#include "kv/assets/AudioDecoding.h"
#include "kv/assets/Resample.h"
#include "kv/assets/Wav.h"
#include "kv/base/ReadFile.h"
#include "kv/engine/Engine.h"
#include "kv/record/Recorder.h"

namespace kv::record {
namespace {

// Compared with the file's size before any byte is read, so an oversized file is not loaded into
// memory.
constexpr std::uintmax_t largestImport = 1'073'741'824;  // 1 GiB
// Checked only after decoding, because the length is not known earlier.
constexpr double longestImportSeconds = 900.0;

/// Everything an import worker needs, moved in when it starts.
struct ImportJob {
    // Owned by the recorder's `importing` list through a unique_ptr, so the address holds when
    // that list grows. endImports joins the worker before it erases the record.
    Recorder::Importing* record = nullptr;
    // The job's own value, assigned from the recorder's, so the worker does not reach into the
    // recorder for it.
    Takes takes{{}};
    std::filesystem::path file;
    std::optional<double> rate;  ///< the engine's, once it was prepared
    Take take;
    std::function<bool(std::filesystem::path const&, ConstAudioBlock, double, std::string&)> writeAudio;
    std::function<std::optional<std::vector<std::byte>>(std::filesystem::path const&)> readFile;
};

/// Makes the take; the message, empty when it was made.
std::string importTake(ImportJob& job) {
    std::string const quoted = "\"" + job.file.filename().string() + "\"";
    std::error_code sizeError;
    std::uintmax_t size = 0;
    // A folder or other special file gives no error of its own, so one is set by hand to reach the
    // same message as a missing file.
    if (std::filesystem::is_regular_file(job.file, sizeError)) size = std::filesystem::file_size(job.file, sizeError);
    else if (!sizeError) sizeError = std::make_error_code(std::errc::not_supported);
    if (sizeError) return quoted + " could not be read: it may have been moved or removed";
    if (size > largestImport) return quoted + " is larger than 1 GB";
    std::optional<std::vector<std::byte>> const bytes =
        job.readFile ? job.readFile(job.file) : kv::readFileBytes(job.file, size);
    if (!bytes) return quoted + " could not be read";

    std::string reason;
    std::optional<DecodedAudio> decoded = decodeAudio(*bytes, reason);
    if (!decoded) return quoted + " could not be imported: " + reason;
    // Exactly 900 seconds still passes: 43200000 frames at 48000 are accepted, one frame more is
    // not.
    if (double(decoded->audio.frameCount()) / decoded->sampleRate > longestImportSeconds)
        return quoted + " is longer than 15 minutes";

    ConstAudioBlock kept = std::as_const(decoded->audio).block();
    // Lowering the count leaves channels past the second out of the take; nothing is mixed down.
    kept.channelCount = std::min<std::uint64_t>(kept.channelCount, 2);
    double rate = decoded->sampleRate;
    // Declared outside the branch because `kept` may refer to its samples until the file is
    // written.
    AudioBuffer converted;
    // Rates within half a hertz count as equal and skip resampling. 44100 into an engine at 48000
    // is converted; before the engine is prepared the file keeps its own rate.
    if (job.rate && *job.rate > 0.0 && std::abs(*job.rate - rate) > 0.5) {
        converted = resample(kept, rate, *job.rate);
        kept = std::as_const(converted).block();
        rate = *job.rate;
    }

    Take& take = job.take;
    take.kind = TakeKind::imported;
    take.name = job.file.stem().string();
    take.sampleRate = rate;
    // Counted after any resampling, so that frames and sampleRate agree: one second from 44100 is
    // stored as about 48000 frames at 48000.
    take.frames = kept.frameCount;
    take.inputs = static_cast<std::size_t>(kept.channelCount);
    take.latency = 0;
    std::string message;
    // The folder is created only once the audio is decoded and accepted, so a refused file leaves
    // no take behind.
    if (!job.takes.create(take, message)) return message;
    std::filesystem::path const folder = job.takes.folderOf(take.id);
    if (!job.writeAudio(folder / Takes::diFile, kept, rate, message)) {
        // Without its audio the take is of no use, so its folder goes too. A failure to remove it
        // is ignored and the write's message is the one reported.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return message;
    }
    return {};
}

void runImport(ImportJob job) {
    std::string message = importTake(job);
    Recorder::Importing& record = *job.record;
    record.ok = message.empty();
    record.error = std::move(message);
    // Stored last, with release order: once endImports sees `done` through its acquire load, it
    // can read `ok` and `error` without a lock.
    record.done.store(true, std::memory_order_release);
}

}  // namespace

// With threads this returns before the import is finished; the outcome is collected by endImports,
// which update calls. The previous error is cleared at once so that it is not taken for this
// import's.
void Recorder::importFile(std::filesystem::path const& file) {
    {
        std::lock_guard const state(stateMutex);
        errorText.clear();
    }
    ImportJob job;
    job.take.created = detail::secondsNow();
    // The rig and the engine's rate are read here, on the calling thread, so the worker does not
    // touch the engine.
    job.take.rig = rigOf(engine);
    auto record = std::make_unique<Importing>();
    job.record = record.get();
    job.takes = takesFolder;
    job.file = file;
    if (engine.isPrepared()) job.rate = engineRate();
    job.writeAudio = options.seams.writeAudio;
    if (!job.writeAudio)
        job.writeAudio = [](std::filesystem::path const& path, ConstAudioBlock audio, double rate, std::string& text) {
            return writeWav(path, audio, rate, WavEncoding::Float32, text);
        };
    job.readFile = options.seams.readFile;
    if (options.threaded)
        record->thread = std::thread(runImport, std::move(job));
    else
        runImport(std::move(job));
    importing.push_back(std::move(record));
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
    // Without threads the record is already done, so it is collected now and errorText holds the
    // outcome when this returns.
    if (!options.threaded) endImports();
}

// Imports a file unless it already lies inside the takes folder, where importing it would make a
// second copy of a take's audio.
void Recorder::keepImported(std::filesystem::path const& file) {
    auto const canonical = [](std::filesystem::path const& path) {
        // The weak form accepts paths whose last parts do not exist. A failure becomes an empty
        // string, which cannot match the folder, so the file goes on to importFile and any error
        // is reported there.
        std::error_code failed;
        std::filesystem::path made = std::filesystem::weakly_canonical(path, failed);
        return failed ? std::string() : made.string();
    };
    std::string const folder = canonical(takesFolder.path());
    std::string const form = canonical(file);
    // The added slash makes the match end at a folder name: for "/music/takes" the file
    // "/music/takes-old/a.wav" is not inside.
    if (!folder.empty() && form.starts_with(folder + "/")) return;
    importFile(file);
}

void Recorder::endImports() {
    // Moves unfinished records to the front so the finished ones can be erased as one range. One
    // that finishes after its test waits for the next call.
    auto const finished = std::partition(importing.begin(), importing.end(), [](auto const& record) {
        return !record->done.load(std::memory_order_acquire);
    });
    if (finished == importing.end()) return;
    for (auto at = finished; at != importing.end(); ++at) {
        Importing& record = **at;
        // A thread must be joined before its object is destroyed, or the program terminates. The
        // wait is short, as `done` is the worker's last store.
        if (record.thread.joinable()) record.thread.join();
        std::lock_guard const state(stateMutex);
        // Success clears the text; a failure shows the worker's message through state().
        errorText = record.ok ? std::string() : record.error;
    }
    importing.erase(finished, importing.end());
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
}

void Recorder::waitForImports() {
    // After the joins every record is done, so endImports empties the list. The joined threads are
    // no longer joinable, and it does not join them again.
    for (auto const& record : importing)
        if (record->thread.joinable()) record->thread.join();
    endImports();
}

}  // namespace kv::record
