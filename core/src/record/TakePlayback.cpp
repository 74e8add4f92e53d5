// Playing takes back through the engine's take player, naming a take's audio for the
// backing track, and re-amping a take's DI offline on a worker thread of its own.

#include <cmath>
#include <system_error>
#include <utility>

#include "TakeFiles.h"
#include "kv/assets/Resample.h"
#include "kv/assets/Wav.h"
#include "kv/engine/Engine.h"
#include "kv/engine/RecordTap.h"
#include "kv/record/Recorder.h"
#include "kv/render/OfflineRender.h"

namespace kv::record {
namespace {

// A take is looked up by id, and its audio is read into memory and handed to the player at the
// engine's rate, while a notice records what was asked for. Re-amping runs in three steps: the
// main thread gathers a job, a worker renders the DI through an engine of its own and stores a new
// take, and a later call collects the outcome. The worker and the recorder share only the
// Rendering record, whose done flag publishes the error text. Changes a watcher should notice
// raise the revision count after the state has been set.
constexpr std::string_view processedFile = "processed.wav";
/// A start past this many frames is past any take: the player clamps it anyway.
constexpr double furthestStart = 9.0e15;

/// Everything a re-amp worker needs, copied or moved in so it shares nothing with the
/// main thread but its record.
struct ReampJob {
    // Points into the object `rendering` owns, so that object must stay alive until the worker has
    // been joined.
    Recorder::Rendering* record = nullptr;
    Takes takes{{}};
    std::filesystem::path di;
    json session;
    Take take;
    ModuleRegistry registry;
    AssetLocations locations;
    std::function<bool(std::filesystem::path const&, ConstAudioBlock, double, std::string&)> writeAudio;
};

// The error_code overload makes a failed lookup count as absent instead of throwing.
bool existsAt(std::filesystem::path const& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

/// Builds the new take from the DI; the message, empty when the take was made.
std::string reamp(ReampJob& job) {
    std::string message;
    std::optional<Wav> const di = readWav(job.di, message);
    if (!di) return message;

    EngineOptions options;
    options.maxTracks = 8;
    options.validate = false;
    options.locations = std::move(job.locations);
    options.workers = 1;
    options.packRescanSeconds = 0.0;
    options.nativeModules = true;
    Engine offline(std::move(job.registry), std::move(options));
    // The session is moved in here, so a job can be run only once.
    if (std::optional<Error> const refused = offline.load(std::move(job.session))) return refused->message;

    render::RenderOptions const how{.blockFrames = 512, .tailSeconds = 0.0, .compensateLatency = true, .tempo = 120.0};
    AudioBuffer const rendered = render::renderOffline(offline, di->audio.block(), di->sampleRate, how);
    Take& take = job.take;
    take.created = detail::secondsNow();
    take.sampleRate = di->sampleRate;
    take.frames = rendered.frameCount();
    take.latency = static_cast<std::size_t>(offline.latencySamples());
    // This makes the folder, sets the id and writes take.json before any audio exists, so the
    // folder can only be asked for afterwards.
    if (!job.takes.create(take, message)) return message;

    std::filesystem::path const folder = job.takes.folderOf(take.id);
    std::error_code copyError;
    std::filesystem::copy_file(job.di, folder / Takes::diFile, std::filesystem::copy_options::overwrite_existing,
                               copyError);
    if (copyError)
        message = "could not copy the DI: " + copyError.message();
    else
        (void)job.writeAudio(folder / processedFile, rendered.block(), di->sampleRate, message);
    // The take's record is already on disk by now; without this removal a failed re-amp would stay
    // in the list as a take.
    if (!message.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return message;
}

}  // namespace

// The reading holds the tap's mutex, so it is kept just long enough to fetch the rate.
double Recorder::engineRate() const {
    RecordTap::Reading const tap(engine.recordTap());
    return tap.sampleRate();
}

bool Recorder::play(std::string_view id, bool processed, bool loop, double startSeconds, std::string& error) {
    std::optional<Take> const take = takesFolder.find(id);
    if (!take) {
        error = "no take '" + std::string(id) + "'";
        return false;
    }
    std::filesystem::path const file = takesFolder.folderOf(id) / (processed ? processedFile : Takes::diFile);
    std::string message;
    std::optional<Wav> wav = readWav(file, message);
    if (!wav) {
        // A take stopped as soon as it began has a file with a header and nothing else.
        error = take->frames == 0 && existsAt(file) ? "the take holds no audio" : message;
        return false;
    }
    double const rate = engineRate();
    auto buffer = std::make_unique<AudioBuffer>();
    // Half a hertz of difference is let through: 48000.3 against 48000 plays as it is, while 44100
    // is resampled.
    if (std::abs(wav->sampleRate - rate) > 0.5)
        *buffer = resample(wav->audio.block(), wav->sampleRate, rate);
    else
        *buffer = std::move(wav->audio);
    if (buffer->frameCount() == 0) {
        error = "the take holds no audio";
        return false;
    }
    double const start = std::trunc(startSeconds * rate);
    // Converting a double that is too large to an integer is undefined, hence the limit before the
    // cast. At 48000 Hz, 1.5 seconds gives frame 72000; a negative or NaN start fails the
    // comparison and gives 0.
    std::uint64_t const startFrame = start > 0.0 ? static_cast<std::uint64_t>(std::min(start, furthestStart)) : 0;
    TakePlayer::Mode const mode = processed ? TakePlayer::Mode::output : TakePlayer::Mode::input;
    if (!options.player || !options.player->play(buffer, mode, loop, startFrame)) {
        error = "the sound card is not running";
        return false;  // the buffer, still ours, goes with `buffer`
    }
    // Set only once the player has accepted the buffer, so a refused request leaves the earlier
    // notice as it was.
    playNotice = PlayNotice{.take = std::string(id),
                            .processed = processed,
                            .loop = loop,
                            .confirmed = false,
                            .command = options.player->lastCommand(),
                            .issued = now()};
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// The player is told to stop in either case, but the revision moves only if there was a notice to
// clear, so repeated stops cause no further updates.
void Recorder::stopPlaying() {
    if (options.player) options.player->stop();
    if (!playNotice) return;
    playNotice.reset();
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<std::filesystem::path> Recorder::audioOf(std::string_view id) const {
    if (id.empty() || !takesFolder.find(id)) return std::nullopt;
    std::filesystem::path const folder = takesFolder.folderOf(id);
    // The order is the preference: a take with both files gives the processed one, and the DI
    // serves only when that is absent.
    for (std::string_view const name : {processedFile, Takes::diFile})
        if (existsAt(folder / name)) return folder / name;
    return std::nullopt;
}

// Returning true means the worker was started, not that the take was made; a later failure arrives
// in errorText through endRender().
bool Recorder::render(std::string_view id, std::string& error) {
    // Still set after the worker has finished, until endRender() clears it, so an uncollected
    // result also refuses a new job.
    if (rendering) {
        error = "a take is already being re-amped";
        return false;
    }
    std::optional<Take> const source = takesFolder.find(id);
    if (!source) {
        error = "no take '" + std::string(id) + "'";
        return false;
    }
    std::filesystem::path const di = takesFolder.folderOf(id) / Takes::diFile;
    if (!existsAt(di)) {
        error = "the take has no DI to re-amp";
        return false;
    }
    ReampJob job;
    // The job holds its own value, so silencing the metronome below leaves the live session alone.
    // Each level is checked to be an object first, and a session without a metronome gains none.
    job.session = engine.session().root();
    if (job.session.is_object()) {
        auto const transport = job.session.find("transport");
        if (transport != job.session.end() && transport->is_object()) {
            auto const metronome = transport->find("metronome");
            if (metronome != transport->end() && metronome->is_object()) (*metronome)["on"] = false;
        }
    }
    // Never empty, so create() keeps this name instead of numbering the take.
    job.take.name = source->name + " re-amped";
    job.take.kind = TakeKind::reamped;
    job.take.from = source->id;
    job.take.inputs = source->inputs;
    job.take.rig = rigOf(engine);
    job.takes = takesFolder;
    job.di = di;
    job.registry = engine.modules();
    job.locations = engine.assets().locations();
    job.writeAudio = options.seams.writeAudio;
    if (!job.writeAudio)
        job.writeAudio = [](std::filesystem::path const& path, ConstAudioBlock audio, double rate, std::string& text) {
            return writeWav(path, audio, rate, WavEncoding::Float32, text);
        };

    rendering = std::make_unique<Rendering>();
    rendering->take = source->id;
    job.record = rendering.get();
    // The lambda is mutable because reamp() moves parts out of the job it owns.
    rendering->thread = std::thread([job = std::move(job)]() mutable {
        std::string message = reamp(job);
        Rendering& record = *job.record;
        record.error = std::move(message);
        // Stored last, with release: whoever sees true through an acquiring load also sees the
        // finished error text.
        record.done.store(true, std::memory_order_release);
    });
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// Does nothing while the worker is busy, so it can be called repeatedly without waiting for a
// render.
void Recorder::endRender() {
    if (!rendering || !rendering->done.load(std::memory_order_acquire)) return;
    // Destroying a joinable thread would terminate the program, so the join comes before the
    // reset; waitForRender() may have joined it already.
    if (rendering->thread.joinable()) rendering->thread.join();
    {
        std::lock_guard const state(stateMutex);
        // A successful re-amp leaves an empty text here, which clears an earlier error.
        errorText = rendering->error;
    }
    rendering.reset();
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
}

// Blocks until the worker ends but keeps the record, so endRender() still has to collect the
// result.
void Recorder::waitForRender() {
    if (rendering && rendering->thread.joinable()) rendering->thread.join();
}

}  // namespace kv::record
