/*
 * Builds the standalone app's recorder, backing track, practice log and autosave around one engine
 * and connects them to the page. A regular tick updates the parts, saves a changed session now and
 * then, and compares revision numbers to decide which events to send. Events and telemetry go
 * through the attached session, or events go to a test seam when there is none. Callbacks given to
 * the engine and the session point back here, so destruction disconnects them before the parts go
 * away.
 */
#include "kv/app/AppParts.h"

#include <limits>
#include <utility>

#include "kv/app/AppAudio.h"
#include "kv/app/AppUpdates.h"
#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"
#include "kv/host/UiSession.h"
#include "kv/platform/Desktop.h"
#include "kv/platform/Folders.h"
#include "kv/practice/Sources.h"
#include "kv/preset/Preset.h"
#include "kv/protocol/Events.h"

namespace kv::app {
namespace {

/// The recorder's face of the engine's take player.
class SourcesTakePlayer final : public record::TakePlayer {
public:
    // Keeps only a reference, so the engine's player must outlive this object.
    explicit SourcesTakePlayer(kv::TakePlayer& player) : player(player) {}

    bool play(std::unique_ptr<AudioBuffer>& buffer, Mode mode, bool loop, std::uint64_t startFrame) override {
        // Checked before the move, so a refused empty buffer stays with the caller.
        if (!buffer || buffer->frameCount() == 0) return false;
        auto const where = mode == Mode::output ? kv::TakePlayer::Mode::Output : kv::TakePlayer::Mode::Input;
        return player.play(std::move(buffer), where, loop, startFrame);
    }
    std::uint64_t lastCommand() const noexcept override { return player.lastPlayId(); }
    void stop() override { (void)player.stop(); }
    Shown shown() const noexcept override {
        kv::TakePlayer::Shown const now = player.shown();
        return {now.playing,  now.loop,   now.mode == kv::TakePlayer::Mode::Output,
                now.position, now.length, now.id};
    }

private:
    kv::TakePlayer& player;
};

// The engine must have practice sources, as the pointer is dereferenced unchecked. Sources of
// another type make the reference cast throw std::bad_cast.
practice::Sources& sourcesOf(Engine& engine) {
    // The core always makes its engine with the practice sources.
    return dynamic_cast<practice::Sources&>(*engine.practiceSources());
}

}  // namespace

AppParts::AppParts(host::PluginCore& core, AppPartsOptions given) : core(core), options(std::move(given)) {
    Engine& engine = core.engine;
    practice::Sources& sources = sourcesOf(engine);
    player = std::make_shared<SourcesTakePlayer>(sources.takes());

    record::RecorderOptions recorderOptions;
    recorderOptions.folder = options.dataFolder / "Takes";
    recorderOptions.threaded = true;
    recorderOptions.catcher = record::CatcherSettings{true, 60.0};
    recorderOptions.catcherFile = options.dataFolder / "RiffCatcher.json";
    recorderOptions.trash = [](std::filesystem::path const& path) { return platform::moveToTrash(path); };
    recorderOptions.reveal = [](std::filesystem::path const& path) { return platform::reveal(path); };
    recorderOptions.chooseFile = [this](platform::DialogCompletion completion) {
        showOpenPanel("Import a dry guitar recording as a take", std::move(completion));
    };
    recorderOptions.player = player;
    takes.emplace(engine, std::move(recorderOptions));

    // The hook captures this object, so the destructor has to clear it. It acts on one command and
    // ignores every other.
    engine.commandHook = [this](std::string_view command) {
        if (command != "catcher.keep" || !takes) return;
        // The page hears of a refused keep through "catcher.changed".
        std::string ignored;
        (void)takes->keep(std::nullopt, ignored);
    };

    backing::BackingOptions backingOptions;
    backingOptions.loadOnThread = true;
    backingOptions.chooseFile = [this](platform::DialogCompletion completion) {
        showOpenPanel("Choose a backing track", std::move(completion));
    };
    backingOptions.fileChosen = [this](std::filesystem::path const& file) {
        if (takes) takes->keepImported(file);
    };
    track.emplace(engine, sources.backing(), std::move(backingOptions));

    practice::PracticeOptions practiceOptions;
    practiceOptions.path = options.dataFolder / "PracticeLog.json";
    practiceOptions.thresholdDb = -45.0;
    practiceOptions.graceSeconds = 4.0;
    practiceOptions.saveSeconds = 30.0;
    practice.emplace(std::move(practiceOptions));

    engine.enablePracticePeak(true);

    autosave.emplace(options.dataFolder / "Autosave");
    // Read before begin() marks the new run, so that it describes the run before this one.
    Autosave::Previous previous = autosave->previous();
    if (previous.session && previous.unfinished) {
        Autosave const* saver = &*autosave;
        // The engine may hold the recovery offer longer than these parts live. The weak pointer
        // lets the callback skip the saver once `alive` is gone.
        std::weak_ptr<bool> const living = alive;
        engine.offerRecovery({std::move(*previous.session), previous.savedAt, [saver, living] {
                                  if (!living.expired()) saver->discard();
                              }});
    }
    autosave->begin();
    // The starting revision counts as saved, so the first autosave waits for a change.
    savedRevision = engine.session().revision();
}

AppParts::~AppParts() {
    *alive = false;
    // The session's telemetry callback reads the recorder and the track, so it is removed before
    // they are reset.
    attach(nullptr);
    core.engine.commandHook = nullptr;
    takes.reset();
    track.reset();
    practice.reset();
    // The largest value stands for no saved revision, so the call below attempts a final save even
    // when nothing changed since the last one. It has to come before end().
    savedRevision = std::numeric_limits<std::uint64_t>::max();
    autosaveIfChanged();
    autosave->end();
}

void AppParts::showOpenPanel(std::string title, platform::DialogCompletion completion) {
    platform::FileDialog dialog;
    dialog.kind = platform::FileDialog::Kind::open;
    dialog.title = std::move(title);
    dialog.folder = platform::userMusic();
    dialog.extensions = {"wav", "flac", "mp3"};
    // A given seam takes the place of the platform's dialog and receives the same arguments.
    if (options.seams.showDialog)
        options.seams.showDialog(dialog, options.post, std::move(completion));
    else
        platform::showFileDialog(dialog, options.post, std::move(completion));
}

void AppParts::tick() {
    Engine& engine = core.engine;
    takes->update();
    track->update();
    // The fixed step of 1/30 second assumes about thirty ticks a second; another tick rate would
    // distort the measured practice time.
    practice::listen(*practice, engine, sourcesOf(engine), 1.0 / 30.0);
    // Saves on every autosaveTicks-th tick: with a value of 3 the counter goes 0, 1, 2, and the
    // third tick saves and resets it.
    if (tickCount >= autosaveTicks - 1) {
        tickCount = 0;
        autosaveIfChanged();
    } else {
        ++tickCount;
    }
    // With no receiver the seen revisions are left alone, so changes made meanwhile are sent once
    // a session is attached.
    if (session != nullptr || options.seams.events) sendChanges();
}

void AppParts::sendChanges() {
    // The revision is read before the state. A change that arrives between the two leads to one
    // more event on a later tick instead of being missed.
    if (std::uint64_t const now = takes->revision(); now != seenRecorder) {
        seenRecorder = now;
        emit(protocol::events::recorderChanged, takes->state());
    }
    if (std::uint64_t const now = takes->catcherRevision(); now != seenCatcher) {
        seenCatcher = now;
        emit(protocol::events::catcherChanged, takes->catcherState());
    }
    if (std::uint64_t const now = practice->revision(); now != seenPractice) {
        seenPractice = now;
        // The payload is empty: the event says only that the log changed.
        emit(protocol::events::practiceChanged, json::object());
    }
    if (std::uint64_t const now = track->revision(); now != seenBacking) {
        seenBacking = now;
        emit(protocol::events::backingChanged, track->state());
    }
    if (options.updates != nullptr) {
        if (std::uint64_t const now = options.updates->changeCount(); now != seenUpdates) {
            seenUpdates = now;
            emit(protocol::events::updateChanged, options.updates->state());
        }
    }
}

void AppParts::autosaveIfChanged() {
    if (!autosave) return;
    Engine& engine = core.engine;
    std::uint64_t const revision = engine.session().revision();
    if (revision == savedRevision) return;
    preset::Meta meta;
    json const& root = engine.session().root();
    // The name is copied only if `ui` is an object and `presetName` a string; otherwise the preset
    // keeps its default name.
    if (auto const ui = root.find("ui"); ui != root.end() && ui->is_object())
        if (auto const name = ui->find("presetName"); name != ui->end() && name->is_string())
            meta.name = name->get<std::string>();
    // The revision is marked as saved only after a successful save, so a failed one is tried again
    // at the next autosave.
    if (autosave->save(engine.makePreset(preset::Kind::session, meta, 0))) savedRevision = revision;
}

void AppParts::attach(host::UiSession* next) {
    // The endpoint may outlive these parts: it must not keep a way back into them.
    if (session != nullptr) session->endpoint().hostTelemetry = nullptr;
    session = next;
    // Passing null only detaches.
    if (session == nullptr) return;
    session->endpoint().hostTelemetry = [this](std::string_view topic) { return hostTelemetry(topic); };
}

// The recorder and the track must exist while a session is attached. An unknown topic yields no
// value.
std::optional<json> AppParts::hostTelemetry(std::string_view topic) const {
    if (topic == "recorder") return takes->telemetry();
    if (topic == "catcher") return takes->catcherTelemetry();
    if (topic == "backing") return track->telemetry();
    return std::nullopt;
}

// An attached session takes precedence over the seam; with neither, the event is dropped.
void AppParts::emit(std::string_view event, json const& payload) {
    if (session != nullptr)
        session->emit(event, payload);
    else if (options.seams.events)
        options.seams.events(event, payload);
}

// The audio, calibration, menu and updater features follow from which optional parts were given;
// the others are always on. Both callbacks capture this object, so it must outlive their use by
// the session.
host::UiSessionOptions AppParts::uiOptions() {
    bool const audio = options.audio != nullptr;
    host::UiSessionOptions result;
    result.hostName = "standalone";
    result.features = {
        {"audioSettings", audio}, {"calibration", audio},   {"nativeMenu", options.menu != nullptr},
        {"recorder", true},       {"catcher", true},        {"backing", true},
        {"practiceLog", true},    {"practiceExport", true}, {"updater", options.updates != nullptr},
        {"mixer", true},          {"inputChoice", true}};
    result.extraHandler = [this](std::string_view name, json const& argument, Reply& reply) {
        return handle(name, argument, reply);
    };
    result.diagnosticsSections = [this](json& sections) {
        if (options.audio != nullptr) sections["sound card"] = options.audio->state();
    };
    return result;
}

void AppParts::menuChosen(std::string const& command) {
    // These two commands belong to the application and never reach the page, even when no handler
    // is set.
    if (command == "app.about" || command == "app.quit") {
        if (options.appCommand) options.appCommand(command);
        return;
    }
    emit(protocol::events::menuCommand, {{"command", command}});
}

}  // namespace kv::app
