/*
 * Saves the audio a module holds to a WAV file, one job at a time. `start` checks the request and
 * asks the module for its audio; repeated calls of `update` collect it and open the save panel;
 * the panel's answer leads to `write`, and a later `update` picks up the writer thread's result
 * and sends the reply. The thread shares just `finishedReply` with the rest, under the mutex,
 * while the job itself stays with the callers of these methods.
 */
#include "kv/record/AudioExport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include "kv/assets/Wav.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/module/HeldAudio.h"
#include "kv/module/ModuleInstance.h"
#include "kv/protocol/Reply.h"

namespace kv::record {

// One export, from its acceptance to its reply. It shares ownership of the module instance, which
// therefore stays valid even if the engine lets go of it meanwhile.
struct AudioExport::Job {
    Reply reply;
    std::shared_ptr<ModuleInstance> instance;
    double requestedAt = 0.0;
    std::optional<HeldAudio> held;
    bool asked = false;    ///< the save panel is open
    bool writing = false;  ///< the file is being written
    // Tells the panel's answer to this job from a late answer to an earlier one.
    std::uint64_t serial = 0;
};

namespace {

json exportRefusal(std::string const& text) {
    return protocol::failure(text);
}

std::string nameOf(ModuleInstance const& instance) {
    return std::string(instance.info().name);
}

/// The held-audio label as it stands inside a sentence: "Loop" becomes "loop".
std::string labelOf(ModuleInstance const& instance) {
    std::string label(instance.info().heldAudio);
    for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return label;
}

/// The file writer; runs on the writer thread (or inline) and never throws.
json writeHeld(std::filesystem::path const& path, HeldAudio const& held) {
    std::string const name = path.filename().string();
    try {
        // The smallest of the stated count and both channel lengths, so that the writer reads past
        // the end of neither: 1000 stated frames with 1000 left and 900 right samples save 900.
        std::uint64_t const frames =
            std::min<std::uint64_t>({held.frames, held.left.size(), held.right.size()});
        float const* channels[] = {held.left.data(), held.right.data()};
        std::string error;
        if (!writeWav(path, {channels, 2, 0, frames}, held.sampleRate, WavEncoding::Float32, error))
            return exportRefusal("could not save " + name + ": " + error);
        return protocol::answer({{"path", path.string()}});
    } catch (std::exception const& e) {
        return exportRefusal("could not save " + name + ": " + e.what());
    }
}

}  // namespace

// `self` is what the panel's callback watches: it holds a weak pointer to it and finds it expired
// once the exporter is gone.
AudioExport::AudioExport(Engine& engine_, AudioExportOptions options_)
    : engine(engine_), options(std::move(options_)), self(std::make_shared<AudioExport*>(this)) {
    if (!options.clock)
        options.clock = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    if (!options.startThread)
        options.startThread = [](std::function<void()> work) { return std::thread(std::move(work)); };
}

// The order matters: `self` goes first, so a panel answer from here on finds no exporter, and the
// writer is joined before the members go, because its work locks the mutex and sets
// `finishedReply` through `this`.
AudioExport::~AudioExport() {
    self.reset();
    waitForWriting();
    finishedReply.reset();
    job.reset();
}

// `reply` is moved into the job after the last check, so each refusal above can still call it. The
// module is asked for its audio last, when nothing else can turn the request down.
void AudioExport::start(json const& argument, Reply reply) {
    auto const refuseNow = [&](std::string const& text) { reply(exportRefusal(text)); };
    json const* track = argument.is_object() && argument.contains("track") ? &argument["track"] : nullptr;
    json const* node = argument.is_object() && argument.contains("node") ? &argument["node"] : nullptr;
    if (track == nullptr || node == nullptr || !track->is_string() || !node->is_string())
        return refuseNow("saving a module's audio needs a 'track' and a 'node'");
    if (job) return refuseNow("audio is being saved already; wait for it to finish");
    std::string const& trackId = track->get_ref<std::string const&>();
    std::string const& nodeId = node->get_ref<std::string const&>();
    std::shared_ptr<ModuleInstance> instance = engine.instance(trackId, nodeId);
    if (!instance) return refuseNow("no node '" + nodeId + "' on track '" + trackId + "'");
    std::string const name = nameOf(*instance);
    if (instance->info().heldAudio.empty()) return refuseNow("the " + name + " holds no audio to save");
    if (instance->bypassParam().get() >= 0.5f)
        return refuseNow("the " + name + " is bypassed: switch it on to save its " + labelOf(*instance));
    if (!instance->requestHeldAudio())
        return refuseNow("nothing to save: the " + name + " holds no " + labelOf(*instance) + " yet");
    job = std::make_unique<Job>();
    job->reply = std::move(reply);
    job->instance = std::move(instance);
    job->requestedAt = options.clock();
    job->serial = ++jobsStarted;
}

void AudioExport::update() {
    std::shared_ptr<json> written;
    {
        // Moving the pointer out empties `finishedReply`, so a result is delivered once, and the
        // reply runs without the mutex held.
        std::lock_guard lock(mutex);
        written = std::move(finishedReply);
    }
    if (written) {
        // The thread publishes its result as its last step, so this join is short.
        waitForWriting();
        finish(*written);
        return;
    }
    if (!job || job->asked || job->writing) return;
    ModuleInstance& instance = *job->instance;
    if (!job->held) {
        // Asked again on each update until the module hands the audio over or the time is up; the
        // clock counts from the request.
        job->held = instance.takeHeldAudio();
        if (!job->held) {
            if (options.clock() - job->requestedAt > options.timeoutSeconds)
                refuse("the " + nameOf(instance) + " did not hand its audio over: is the sound running?");
            return;
        }
    }
    if (job->held->changed)
        return refuse("the " + labelOf(instance) +
                      " changed while it was copied (an undo, a clear, a new recording or a second overdub); "
                      "try again");
    if (job->held->frames == 0)
        return refuse("nothing to save: the " + nameOf(instance) + " holds no " + labelOf(instance) + " yet");
    if (!options.saveAs) return refuse("there is no way to ask where to save it here");
    // Set before the call, since an answer given inside it clears the flag again.
    job->asked = true;
    std::uint64_t const serial = job->serial;
    std::weak_ptr<AudioExport*> const exporter = self;
    // The panel may answer inside this call: nothing of the job is touched after it.
    options.saveAs(std::string(instance.info().heldAudio) + ".wav",
                   [exporter, serial](std::optional<std::filesystem::path> chosen) {
                       if (std::shared_ptr<AudioExport*> const alive = exporter.lock())
                           (*alive)->answered(serial, std::move(chosen));
                   });
}

void AudioExport::answered(std::uint64_t serial, std::optional<std::filesystem::path> chosen) {
    if (!job || job->serial != serial) return;
    job->asked = false;
    if (chosen && !chosen->empty()) {
        // "loop" becomes "loop.wav"; a name with an extension, whatever it is, stays as chosen.
        if (!chosen->has_extension()) *chosen += ".wav";
        write(std::move(*chosen));
    } else {
        // A cancelled panel is an answer with a null path, not a failure.
        finish(protocol::answer({{"path", nullptr}}));
    }
}

void AudioExport::write(std::filesystem::path path) {
    if (!job || !job->held) return;
    job->writing = true;
    if (options.writeInline) {
        finish(writeHeld(path, *job->held));
        return;
    }
    // Assigning to a `std::thread` that is still joinable would end the program.
    waitForWriting();
    // Taken now because the path moves into the thread's work, and the message in the catch still
    // needs the name.
    std::string const name = path.filename().string();
    // Shared, because a `std::function` has to be copyable and copies of the work must not copy
    // the audio.
    auto held = std::make_shared<HeldAudio>(std::move(*job->held));
    // Made here, so that leaving the reply allocates nothing on the writer thread.
    auto reply = std::make_shared<json>();
    try {
        writer = options.startThread([this, path = std::move(path), held, reply] {
            *reply = writeHeld(path, *held);
            std::lock_guard lock(mutex);
            finishedReply = reply;
        });
    } catch (std::exception const& e) {
        // Without a writer the job would stay marked writing and refuse every later export.
        finish(exportRefusal("could not save " + name + ": " + e.what()));
    }
}

// The job is taken out of the member before its reply runs, so a reply that starts another export
// finds the place free. Callers must not touch the job after this.
void AudioExport::finish(json const& reply) {
    if (!job) return;
    std::unique_ptr<Job> const ended = std::move(job);
    ended->reply(reply);
}

void AudioExport::refuse(std::string const& text) {
    finish(exportRefusal(text));
}

void AudioExport::waitForWriting() {
    if (writer.joinable()) writer.join();
}

}  // namespace kv::record
