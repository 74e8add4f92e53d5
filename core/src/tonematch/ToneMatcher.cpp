/*
 * Works out one rig match at a time on a worker thread and keeps its status and result for whoever
 * asks. A request enters through `handle`; `analyse` checks it on the calling thread, copies what
 * the match needs into a `Job` and starts `work`. The worker decodes the reference and the
 * playing, matches them, and publishes the outcome under `mutex`. `generation` ties an outcome to
 * the request that started it, so `clear` can disown a running match without stopping it. `busy`
 * lasts until the worker is finished with the shared state.
 */
#include "kv/tonematch/ToneMatcher.h"

#include <exception>
#include <memory>
#include <utility>

#include "kv/assets/AudioDecoding.h"
#include "kv/assets/Wav.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Base64.h"
#include "kv/engine/Engine.h"
#include "kv/protocol/Reply.h"
#include "kv/protocol/Requests.h"
#include "kv/record/Takes.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/render/TestRiff.h"
#include "kv/scenes/Scenes.h"
#include "kv/tonematch/RigMatch.h"

namespace kv {

/// The playing a request chose.
struct ToneMatcher::Playing {
    // One of "riff", "phrase", "take" or "file". It decides which field below is filled; "riff"
    // fills none, as the worker fetches that phrase itself.
    std::string source;
    std::vector<float> phrase;     ///< "phrase": the kept samples
    std::filesystem::path diPath;  ///< "take": its DI file
    std::vector<std::byte> file;   ///< "file": the file's bytes
};

/// Everything the worker needs, copied off the main thread's state.
struct ToneMatcher::Job {
    // The matcher's number when this job began, compared again when it ends.
    std::uint64_t generation = 0;
    json rig;
    ModuleRegistry registry;
    AssetLocations locations;
    std::vector<std::byte> reference;
    Playing playing;
};

namespace {

constexpr double phraseRate = 48000.0;

using protocol::answer;
using protocol::failure;

/// Audio and its rate, as the worker plays it.
struct PlayingAudio {
    AudioBuffer audio;
    double sampleRate = 0.0;
};

// Labels the samples as 48 kHz without resampling, so they must already be at that rate.
PlayingAudio monoAt48k(std::vector<float> const& samples) {
    PlayingAudio out{AudioBuffer(1, samples.size()), phraseRate};
    std::copy(samples.begin(), samples.end(), out.audio.channel(0));
    return out;
}

/// The base64 bytes of `object`'s "data", or nothing when it is not valid base64 text.
std::optional<std::vector<std::byte>> dataOf(json const& object) {
    if (!object.is_object()) return std::nullopt;
    auto const data = object.find("data");
    // The type is tested first because `get_ref` throws when the value is not a string.
    if (data == object.end() || !data->is_string()) return std::nullopt;
    return decodeBase64(data->get_ref<std::string const&>());
}

}  // namespace

ToneMatcher::ToneMatcher(Engine& engine_, ToneMatcherOptions options_)
    : engine(engine_), options(std::move(options_)) {
    // A replacement may even run the job before it returns and hand back an empty thread: no lock
    // is held during the call, and every join asks `joinable()` first.
    if (!options.startThread)
        options.startThread = [](std::function<void()> job) { return std::thread(std::move(job)); };
}

ToneMatcher::~ToneMatcher() {
    // The worker uses `this`, so it must end before the members go. Destroying a thread that is
    // still joinable would also end the program.
    if (worker.joinable()) worker.join();
}

json ToneMatcher::state() const {
    // The phrase function takes its owner's lock: never call it under ours.
    bool const phrase = options.levellingPhrase && !options.levellingPhrase().empty();
    std::lock_guard lock(mutex);
    return json{
        {"status", status},
        {"error", error.empty() ? json(nullptr) : json(error)},
        {"track", track ? json(*track) : json(nullptr)},
        {"sources", {{"phrase", phrase}, {"takes", !options.takesFolder.empty()}}},
        {"result", result},
    };
}

protocol::RequestTable<ToneMatcher::Handler> const& ToneMatcher::requestTable() {
    // Built on first use and shared by all matchers, which is why each handler receives its
    // matcher as an argument.
    static protocol::RequestTable<Handler> const table = [] {
        protocol::RequestTable<Handler> t("the tone matcher");
        auto const [get, analyse, clear] = protocol::requests::matchRequests;
        t.bind(get, [](ToneMatcher& self, json const&) { return answer(self.state()); });
        t.bind(clear, [](ToneMatcher& self, json const&) {
            self.clear();
            return answer(self.state());
        });
        t.bind(analyse, [](ToneMatcher& self, json const& argument) { return self.analyse(argument); });
        return t;
    }();
    return table;
}

json ToneMatcher::handle(std::string_view name, json const& argument) {
    // Handlers need no error handling of their own: whatever standard exception they let out
    // becomes a failure reply.
    try {
        Handler const* handler = requestTable().find(name);
        if (handler == nullptr) return failure(protocol::unknownRequest(name));
        return (*handler)(*this, argument);
    } catch (std::exception const& e) {
        return failure(e.what());
    }
}

// Returns at once when nothing runs. `worker` itself is not guarded by `mutex`, so this and
// `analyse` must not run at the same time.
void ToneMatcher::wait() {
    {
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return !busy; });
    }
    // The worker bumps the change count after clearing `busy`: joining makes that seen.
    if (worker.joinable()) worker.join();
}

void ToneMatcher::clear() {
    {
        std::lock_guard lock(mutex);
        ++generation;  // a running worker's outcome is dropped
        // `busy` stays as it is: a disowned worker still runs, and `analyse` refuses new work
        // until it ends.
        status = "idle";
        error.clear();
        result = nullptr;
        track.reset();
    }
    changed();
}

// Every check of the request returns before any state is changed, so a refused request leaves the
// previous result standing.
json ToneMatcher::analyse(json const& argument) {
    if (!argument.is_object()) return failure("'match.analyse' needs a 'reference' and the 'playing'");
    {
        std::lock_guard lock(mutex);
        if (busy) return failure("a match is already being worked out");
    }

    json const& session = engine.session().root();
    auto const tracks = session.find("tracks");
    std::size_t const trackCount = tracks != session.end() && tracks->is_array() ? tracks->size() : 0;
    json const index = argument.value("track", json(0));
    // The default `json(0)` is a signed number, so signed values pass too unless negative.
    // Unsigned ones are accepted before the cast, which could turn a huge value negative. 1.5 and
    // "1" are refused.
    bool const whole =
        index.is_number_unsigned() || (index.is_number_integer() && index.get<std::int64_t>() >= 0);
    if (!whole || index.get<std::uint64_t>() >= trackCount)
        return failure("there is no track " + index.dump());
    std::uint64_t const trackIndex = index.get<std::uint64_t>();
    json const& trackJson = (*tracks)[trackIndex];
    json const rig = trackJson.is_object() ? trackJson.value("rig", json::object()) : json::object();

    auto const referenceAt = argument.find("reference");
    std::optional<std::vector<std::byte>> reference =
        referenceAt != argument.end() ? dataOf(*referenceAt) : std::nullopt;
    if (!reference) return failure("the reference needs its file's 'data', in base64");

    // A missing "playing" means the riff. One of the wrong shape, such as the bare string "riff",
    // leaves `source` empty and is refused by the last branch below.
    json const choice = argument.value("playing", json{{"source", "riff"}});
    Playing playing;
    if (choice.is_object() && choice.contains("source") && choice["source"].is_string())
        playing.source = choice["source"].get<std::string>();
    if (playing.source == "phrase") {
        if (options.levellingPhrase) playing.phrase = options.levellingPhrase();
        if (playing.phrase.empty())
            return failure(
                "there is no playing kept from the guitar setup yet: run it, or choose a take or a file");
    } else if (playing.source == "take") {
        if (options.takesFolder.empty()) return failure("there are no takes here");
        record::Takes const takes(options.takesFolder);
        json const id = choice.value("id", json(""));
        std::string const name = id.is_string() ? id.get<std::string>() : std::string();
        std::optional<record::Take> const take = takes.find(name);
        if (!take) return failure("no take '" + name + "'");
        if (take->inputs == 0) return failure("the take '" + name + "' has no DI to play");
        playing.diPath = takes.folderOf(name) / record::Takes::diFile;
    } else if (playing.source == "file") {
        std::optional<std::vector<std::byte>> file = dataOf(choice);
        if (!file) return failure("the playing's file needs its 'data', in base64");
        playing.file = std::move(*file);
    } else if (playing.source != "riff") {
        return failure("the playing's 'source' is \"riff\", \"phrase\", \"take\" or \"file\"");
    }

    // The previous worker may have cleared `busy` and still be in its last calls. Assigning over a
    // joinable thread would end the program.
    if (worker.joinable()) worker.join();
    // Shared, because `std::function` may copy its callable: all copies then refer to one job and
    // keep it alive.
    auto job = std::make_shared<Job>();
    {
        std::lock_guard lock(mutex);
        job->generation = ++generation;
        busy = true;
        status = "analysing";
        error.clear();
        result = nullptr;
        track = trackIndex;
    }
    // The mutex is free here, so anything this call sets off can ask for `state()`.
    changed();
    job->rig = scenes::effectiveRig(rig, scenes::activeOf(trackJson));
    job->registry = engine.modules();
    job->locations = options.locations;
    job->reference = std::move(*reference);
    job->playing = std::move(playing);
    // Taken before the worker starts: a quick failure must not overtake the "analysing" reply.
    json reply = answer(state());
    try {
        worker = options.startThread([this, job] { work(*job); });
    } catch (std::exception const& e) {
        // Without a worker nobody would clear `busy`, and every later match would be refused.
        std::string const text = std::string("the match could not start: ") + e.what();
        {
            std::lock_guard lock(mutex);
            busy = false;
            status = "failed";
            error = text;
        }
        changed();
        finished.notify_all();
        return failure(text);
    }
    return reply;
}

// Runs on the worker thread. It reads only the job until the locked block at the end, the one
// place where it touches shared state.
void ToneMatcher::work(Job& job) {
    std::optional<json> outcome;
    // The reason reported when there is no outcome. `readWav` and `matchRig` get it directly;
    // reasons from `decodeAudio` are prefixed to tell the reference from the playing.
    std::string failed;
    try {
        std::string reason;
        std::optional<DecodedAudio> const reference = decodeAudio(job.reference, reason);
        std::optional<PlayingAudio> playing;
        if (!reference) {
            failed = "The reference: " + reason;
        } else if (job.playing.source == "phrase") {
            playing = monoAt48k(job.playing.phrase);
        } else if (job.playing.source == "take") {
            if (std::optional<Wav> di = readWav(job.playing.diPath, failed))
                playing = PlayingAudio{std::move(di->audio), di->sampleRate};
        } else if (job.playing.source == "file") {
            if (std::optional<DecodedAudio> file = decodeAudio(job.playing.file, reason))
                playing = PlayingAudio{std::move(file->audio), file->sampleRate};
            else
                failed = "The playing: " + reason;
        } else {
            playing = monoAt48k(render::testPhrase());
        }
        // Empty when the reference or the playing could not be read; matching is then skipped.
        if (playing) {
            tonematch::PreparedRig const prepared = tonematch::prepare(job.rig, job.registry);
            std::optional<tonematch::Match> const match = tonematch::matchRig(
                prepared, job.registry, job.locations, reference->audio.block(), reference->sampleRate,
                playing->audio.block(), playing->sampleRate, failed);
            if (match) outcome = tonematch::toJson(*match, prepared);
        }
    } catch (std::exception const& e) {
        // An outcome left in place would be published as "done", whatever `failed` says.
        outcome.reset();
        failed = e.what();
    }
    {
        std::lock_guard lock(mutex);
        // A job numbered 5 finds 6 here after a `clear`: its outcome is dropped and the status
        // stays "idle".
        if (job.generation == generation) {
            status = outcome ? "done" : "failed";
            error = outcome ? std::string() : failed;
            result = outcome ? std::move(*outcome) : json(nullptr);
        }
        // Outside the check above, since a disowned match must also free the matcher for the next
        // one.
        busy = false;
    }
    changed();
    finished.notify_all();
}

}  // namespace kv
