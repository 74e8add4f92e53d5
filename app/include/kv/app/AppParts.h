#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv/autosave/Autosave.h"
#include "kv/backing/BackingTrack.h"
#include "kv/base/JsonFwd.h"
#include "kv/host/UiSessionOptions.h"
#include "kv/platform/FileDialog.h"
#include "kv/practice/PracticeLog.h"
#include "kv/protocol/RequestTable.h"
#include "kv/record/Recorder.h"

namespace kv::host {
class PluginCore;
class UiSession;
}  // namespace kv::host

namespace kv::app {

class AppAudio;
class AppUpdates;
class NativeMenu;

/// What the entry point gives the app's parts. The three pointers are borrowed and outlive
/// the parts; each may be null (no sound card, no updater, no menu bar).
struct AppPartsOptions {
    std::filesystem::path dataFolder;
    AppAudio* audio = nullptr;
    AppUpdates* updates = nullptr;
    NativeMenu* menu = nullptr;
    /// Queues a task on the main thread.
    platform::PostFunction post;
    /// Runs "app.about" and "app.quit".
    std::function<void(std::string const& command)> appCommand;

    /// Stand-ins that only tests and fuzz targets set; empty: the desktop's own.
    struct Seams {
        std::function<void(platform::FileDialog const&, platform::PostFunction, platform::DialogCompletion)>
            showDialog;
        std::function<bool(std::filesystem::path const&, std::string_view text, std::string& error)>
            writeFile;
        /// Receives the events while no session is attached, as an attached session would.
        std::function<void(std::string_view event, json const& payload)> events;
    };
    Seams seams;
};

/// The standalone app's own parts beside the engine: the take recorder with its riff
/// catcher, the backing track, the practice log and the crash-recovery autosave, made with
/// the app's folders under the data root. Pumps them on every tick, autosaves the session
/// every 900 ticks and at a clean end, turns their state changes into page events while a
/// page session is attached, and answers the app-only requests.
///
/// Main thread only. The entry point makes it after the core and frees it after the
/// session is detached.
class AppParts {
public:
    using Reply = host::UiSessionOptions::Reply;

    /// Ticks between autosave attempts (about 30 s at 33 ms a tick).
    static constexpr std::int32_t autosaveTicks = 900;

    AppParts(host::PluginCore& core, AppPartsOptions options);
    /// Final autosave, then the running marker goes; late panel answers do nothing.
    ~AppParts();
    AppParts(AppParts const&) = delete;
    AppParts& operator=(AppParts const&) = delete;

    void tick();
    /// Null detaches: the session's endpoint then no longer reaches these parts.
    void attach(host::UiSession* session);
    /// Sends an event to the attached session; nothing without one.
    void emit(std::string_view event, json const& payload);
    /// The parts' telemetry channels ("recorder", "catcher", "backing") for an endpoint's
    /// `hostTelemetry`; none for any other topic.
    std::optional<json> hostTelemetry(std::string_view topic) const;
    /// The page session's options: "standalone", the feature flags, `handle` as the extra
    /// handler and the "sound card" diagnostics section.
    host::UiSessionOptions uiOptions();

    /// True when the request is the app's: `reply` was then called once (for
    /// "practice.export" later, when the panel closes) and may have been moved out.
    bool handle(std::string_view name, json const& argument, Reply& reply);
    /// One app-only request; false when the part it needs is missing, so that the session
    /// and the endpoint take it.
    using Handler = std::function<bool(AppParts&, std::string_view name, json const& argument, Reply& reply)>;
    /// The app-only requests, bound once.
    static protocol::RequestTable<Handler> const& requestTable();
    void exportPractice(json const& argument, Reply reply);
    /// A chosen menu command: the app's own go to `appCommand`, the rest to the page.
    void menuChosen(std::string const& command);
    void autosaveIfChanged();

    record::Recorder& recorder() { return *takes; }
    backing::BackingTrack& backing() { return *track; }
    practice::PracticeLog& practiceLog() { return *practice; }
    Autosave const& autosaver() const { return *autosave; }
    std::uint64_t lastSavedRevision() const noexcept { return savedRevision; }

private:
    void showOpenPanel(std::string title, platform::DialogCompletion completion);
    void sendChanges();
    json takeAsBacking(json const& argument);
    json setMenu(json const& argument);

    host::PluginCore& core;
    AppPartsOptions options;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    host::UiSession* session = nullptr;
    std::shared_ptr<record::TakePlayer> player;
    std::optional<record::Recorder> takes;
    std::optional<backing::BackingTrack> track;
    std::optional<practice::PracticeLog> practice;
    std::optional<Autosave> autosave;
    std::uint64_t savedRevision = 0;
    std::int32_t tickCount = 0;
    bool saveDialogOpen = false;
    std::uint64_t seenRecorder = 0;
    std::uint64_t seenCatcher = 0;
    std::uint64_t seenPractice = 0;
    std::uint64_t seenBacking = 0;
    std::uint64_t seenUpdates = 0;
};

}  // namespace kv::app
