/*
 * Loads a backing track, hands the clip to the player and keeps its own record of playing in step
 * with the player's. startLoading sets up a Loading record, which a worker thread or the call
 * itself fills and marks done. update() has to be called regularly: it collects the finished load,
 * compares play states and loads the file again when the engine's rate changes. Apart from reading
 * the options, the worker touches nothing but its Loading record.
 */
#include "kv/backing/BackingTrack.h"

#include <cmath>
#include <new>
#include <system_error>

#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/practice/BackingPlayer.h"
#include "kv/rt/Clock.h"

namespace kv::backing {

namespace {

/// How long a play or pause may wait for the player's snapshot to agree before the
/// snapshot wins again.
constexpr std::int64_t playerAnswerNanoseconds = 1'000'000'000;

// Negative times count as 0; 1.5 s at 44100 gives frame 66150.
std::uint64_t nearestFrame(double seconds, double rate) {
    return static_cast<std::uint64_t>(std::round(std::max(0.0, seconds) * rate));
}

}  // namespace

BackingTrack::BackingTrack(Engine& engine, BackingPlayer& player, BackingOptions options)
    : engine(engine), player(player), options(std::move(options)) {
    // The player is passed in and may hold other settings, so it is put at normal speed, pitch and
    // level.
    player.setSpeed(1.0);
    player.setPitch(0.0);
    player.setGain(1.0f);
    player.setFollow(false);
}

BackingTrack::~BackingTrack() {
    // Comes first so that a late answer from the file chooser is ignored. The load must then be
    // joined before the members go, because the worker reads options.
    alive.reset();
    dropLoading();
    // A refusal leaves the clip with a player that is not running; the engine frees it.
    (void)player.load(nullptr);
}

double BackingTrack::rate() const noexcept {
    double const prepared = engine.processSpec().sampleRate;
    // Until the engine is prepared, tracks are decoded for 48000; update() reloads them if the
    // real rate differs.
    return engine.isPrepared() && prepared > 0.0 ? prepared : 48000.0;
}

std::int64_t BackingTrack::now() const { return options.clock ? options.clock() : rt::nowNanoseconds(); }

bool BackingTrack::isLoadDecoded() const noexcept {
    // Pairs with the release store in decodeInto: whoever sees done as true also sees the finished
    // result and error.
    return loading && loading->done.load(std::memory_order_acquire);
}

void BackingTrack::decodeInto(Loading& loading, BackingOptions const& options) {
    // Whatever the decode throws (a long compressed file can decode to more than fits in
    // memory) must end here: on the loader thread an escaping exception ends the app.
    try {
        loading.result = options.decode ? options.decode(loading.path, loading.rate, loading.error)
                                        : decodeFile(loading.path, loading.rate, loading.error);
    } catch (std::bad_alloc const&) {
        loading.result.reset();
        loading.error = "\"" + loading.path.filename().string() + "\" could not be loaded: there is not enough memory";
    } catch (std::exception const& problem) {
        loading.result.reset();
        loading.error = "\"" + loading.path.filename().string() + "\" could not be loaded: " + problem.what();
    }
    // A failed load must leave with a text, because finishLoading shows this error as it is.
    if (!loading.result && loading.error.empty())
        loading.error = "\"" + loading.path.filename().string() + "\" could not be loaded";
    // Must stay the last step, since from here on the owner may take the result.
    loading.done.store(true, std::memory_order_release);
}

// Waits for the decode to run to its end, as nothing cancels it, so a long file can hold up the
// caller.
void BackingTrack::dropLoading() {
    if (!loading) return;
    // Joinable also when the thread has finished: destroying it unjoined would terminate.
    if (loading->thread.joinable()) loading->thread.join();
    loading.reset();
}

void BackingTrack::load(std::filesystem::path const& file) { startLoading(file, std::nullopt, false); }

// A position is given only when the same file is reloaded for a new rate; finishLoading tells the
// two cases apart by it.
void BackingTrack::startLoading(std::filesystem::path const& file, std::optional<double> position, bool play) {
    dropLoading();
    loading = std::make_unique<Loading>();
    loading->path = file;
    // Kept in the record so that finishLoading knows which rate the clip was made for, even if the
    // engine's changes meanwhile.
    loading->rate = rate();
    loading->position = position;
    loading->play = play;
    error.clear();
    ++revisionCount;
    if (!options.loadOnThread) {
        decodeInto(*loading, options);
        finishLoading();
        return;
    }
    Loading* const target = loading.get();
    try {
        // The thread borrows the record and the options; both outlive it because the record is
        // joined before it is dropped.
        target->thread = std::thread([target, &settings = options] { decodeInto(*target, settings); });
    } catch (std::system_error const& problem) {
        target->error = "\"" + file.filename().string() + "\" could not be loaded: " + problem.what();
        // No thread started, so the load is marked done here and reported like any other failure.
        target->done.store(true, std::memory_order_release);
    }
}

void BackingTrack::waitForLoad() {
    if (loading && loading->thread.joinable()) loading->thread.join();
    finishLoading();
}

void BackingTrack::finishLoading() {
    if (!loading || !loading->done.load(std::memory_order_acquire)) return;
    if (loading->thread.joinable()) loading->thread.join();
    // Emptying the member ends the loading state and lets update() start another load.
    std::unique_ptr<Loading> const finished = std::move(loading);
    ++revisionCount;
    bool const reload = finished->position.has_value();

    std::unique_ptr<BackingClip> clip = finished->result ? std::move(finished->result->clip) : nullptr;
    if (!finished->result || !player.load(std::move(clip))) {
        error = finished->result ? "the audio is not running, so the track could not start" : finished->error;
        // When a newly chosen file fails, the old track stays and only the error is set. A failed
        // reload is different.
        if (reload && track) {
            // The old clip plays at the old rate, at the wrong pitch and speed, and would
            // start a reload on every tick: it goes, and only the user's next load retries.
            (void)player.load(nullptr);
            track.reset();
            path.clear();
            trackRate = 0.0;
            loop.on = false;
            playing = false;
            awaiting = true;
            requestedAt = now();
        }
        return;
    }

    track = std::move(finished->result);
    path = finished->path;
    trackRate = finished->rate;
    double const length = track->seconds;
    // A new file starts with its loop off and spanning the whole track. A reload keeps the user's
    // loop, trimmed below because the length can differ slightly at the new rate.
    if (!reload) loop = Loop{false, 0.0, length};
    loop.start = std::min(loop.start, length);
    loop.end = std::min(loop.end, length);
    (void)sendLoop();
    // The position is in seconds, so it holds across rates: frame 44100 at 44100 becomes frame
    // 48000 at 48000.
    if (reload) (void)player.seek(static_cast<std::uint64_t>(std::max(0.0, *finished->position) * trackRate));
    if (finished->play) (void)player.play(true);
    playing = finished->play;
    awaiting = true;
    requestedAt = now();
}

// Converts with trackRate, which must already be that of the clip the player holds.
bool BackingTrack::sendLoop() {
    return player.setLoop({.on = loop.on,
                           .start = nearestFrame(loop.start, trackRate),
                           .end = nearestFrame(loop.end, trackRate)});
}

void BackingTrack::update() {
    player.collect();
    finishLoading();
    BackingPlayer::Shown const shown = player.shown();
    bool waiting = false;
    // A recent request outranks a snapshot that disagrees, until the two match or the time limit
    // passes. Otherwise the page would see playing flip back just after a press.
    if (awaiting) {
        if (shown.playing == playing)
            awaiting = false;
        else if (now() - requestedAt <= playerAnswerNanoseconds)
            waiting = true;
        else
            awaiting = false;
    }
    if (!waiting && shown.playing != playing) {
        playing = shown.playing;
        ++revisionCount;
    }
    double const prepared = engine.processSpec().sampleRate;
    // The loading check keeps a reload from being started anew on every update while one is
    // running.
    if (track && !loading && engine.isPrepared() && prepared > 0.0 && std::fabs(prepared - trackRate) > 1e-6)
        startLoading(path, static_cast<double>(shown.position) / trackRate, shown.playing);
}

}  // namespace kv::backing
