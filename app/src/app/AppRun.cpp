#include "kv/app/AppRun.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kv/app/AlsaMessages.h"
#include "kv/app/AppAudio.h"
#include "kv/app/AppLinks.h"
#include "kv/app/AppParts.h"
#include "kv/app/AppSettings.h"
#include "kv/app/AppUpdates.h"
#include "kv/app/NativeMenu.h"
#include "kv/app/SavedState.h"
#include "kv/app/SoundCard.h"
#include "kv/app/WindowPlace.h"
#include "kv/base/JsonRead.h"
#include "kv/diag/Logger.h"
#include "kv/host/ContentFolder.h"
#include "kv/host/PluginCore.h"
#include "kv/host/SharedLogger.h"
#include "kv/host/StartLeftovers.h"
#include "kv/host/UiSession.h"
#include "kv/host/ViewContainer.h"
#include "kv/platform/FileDialog.h"
#include "kv/platform/Folders.h"
#include "kv/preset/Leftovers.h"
#include "kv/protocol/Events.h"

namespace kv::app {
namespace {

constexpr guint tickMilliseconds = 33;
constexpr std::uint32_t backgroundColour = 0xff0c0b0a;
constexpr int updateCheckTick = 300;
constexpr int updateCheckPeriod = 108000;

/// Everything the main loop's callbacks reach. Members are freed by hand in the quit
/// steps' order, not by their declaration order.
struct Running {
    Arguments arguments;
    GMainLoop* loop = nullptr;
    std::shared_ptr<diag::Logger> logger;
    std::unique_ptr<AlsaMessages> alsaMessages;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<AppUpdates> updates;
    std::unique_ptr<host::PluginCore> core;
    std::optional<SavedState> saved;
    std::unique_ptr<CoreAudioLink> coreLink;
    std::unique_ptr<SettingsAudioLink> settingsLink;
    std::unique_ptr<SharedCalibrationLink> calibrationLink;
    std::unique_ptr<LoggerAudioLink> logLink;
    std::unique_ptr<SoundCard> card;
    std::unique_ptr<AppAudio> audio;
    GtkWidget* window = nullptr;
    GtkWidget* column = nullptr;
    std::unique_ptr<NativeMenu> menu;
    std::unique_ptr<AppParts> parts;
    std::unique_ptr<host::UiSession> session;
    std::unique_ptr<host::ViewContainer> container;
    std::int32_t tickCount = 0;
    bool stopping = false;
    /// The check run found the page at fault.
    bool checkFailed = false;
    guint timer = 0;
    guint interrupt = 0;
    guint terminate = 0;

    /// Stops the loop after the work in hand: the stop itself waits its turn in the queue.
    /// One that comes while the app is starting (a signal) keeps the loop from running.
    void postStop() {
        platform::postToMain([this] {
            stopping = true;
            g_main_loop_quit(loop);
        });
    }
};

platform::PostFunction poster() {
    return [](std::function<void()> task) { platform::postToMain(std::move(task)); };
}

gboolean tick(gpointer data) {
    auto& run = *static_cast<Running*>(data);
    run.core->tick();
    run.parts->tick();
    if (run.audio) run.audio->tick();
    run.session->tick(true);
    ++run.tickCount;
    if (run.tickCount % updateCheckPeriod == updateCheckTick) run.updates->checkIfDue();
    return G_SOURCE_CONTINUE;
}

gboolean stopOnSignal(gpointer data) {
    static_cast<Running*>(data)->postStop();
    return G_SOURCE_CONTINUE;
}

gboolean windowClosing(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Running*>(data)->postStop();
    return TRUE;  // the quit steps free the window
}

gboolean windowResized(GtkWidget*, GdkEvent*, gpointer data) {
    auto& run = *static_cast<Running*>(data);
    if (run.container) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(run.window), &width, &height);
        run.container->setSize(width, height);
    }
    return FALSE;
}

void makeWindow(Running& run) {
    run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(run.window), "Korvel");
    gtk_window_set_resizable(GTK_WINDOW(run.window), TRUE);
    GdkGeometry limits{};
    limits.min_width = 640;
    limits.min_height = 400;
    limits.max_width = 2560;
    limits.max_height = 1600;
    gtk_window_set_geometry_hints(GTK_WINDOW(run.window), nullptr, &limits,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_move(GTK_WINDOW(run.window), 100, 100);
    gtk_window_set_default_size(GTK_WINDOW(run.window), 960, 600);
    if (std::optional<WindowPlace> const place = WindowPlace::parse(run.settings->get("window"))) {
        gtk_window_move(GTK_WINDOW(run.window), place->x, place->y);
        gtk_window_set_default_size(GTK_WINDOW(run.window), place->width, place->height);
    } else {
        gtk_window_set_position(GTK_WINDOW(run.window), GTK_WIN_POS_CENTER);
    }
    run.column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(run.window), run.column);
}

/// One line of the check run's account on standard output, written at once so that a
/// run that stalls still shows how far it came.
void checkLine(std::string const& text) {
    std::fputs(("check: " + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

/// What the check run can tell before the page: the files and folders it uses.
void reportCheckStart(Running const& run) {
    checkLine("settings " + run.arguments.settings.string());
    checkLine("data " + run.arguments.data.string());
    std::filesystem::path const content = host::contentFolderFor(platform::currentModule());
    std::error_code ignored;
    checkLine("content " + content.string() +
              (std::filesystem::is_directory(content, ignored) ? "" : " (missing: no factory content)"));
    checkLine(run.audio ? "audio on" : "audio off");
}

/// The log line the page writes once it has opened every panel in a check run.
constexpr std::string_view panelCheckLine = "panel check: ";

/// The check run's handler: the page is told to open every panel once it has started and
/// to log what it found; that line posts a task that posts the stop, so the loop ends two
/// turns later, after the request was answered.
void wrapForCheck(Running& run, host::UiSessionOptions& options) {
    options.features["panelCheck"] = true;
    auto wrapped = std::move(options.extraHandler);
    options.extraHandler = [&run, wrapped = std::move(wrapped)](std::string_view name, json const& argument,
                                                                host::UiSessionOptions::Reply& reply) {
        if (name == "app.startup") checkLine("the page started");
        std::string const message = name == "diagnostics.log" ? jsonRead::text(argument, "message") : "";
        if (message.starts_with(panelCheckLine)) {
            bool const failed = jsonRead::text(argument, "level") == "error";
            checkLine(message.substr(panelCheckLine.size()));
            platform::postToMain([&run, failed] {
                checkLine(run.core->startup.report());
                run.checkFailed = failed;
                checkLine(failed ? "failed: the page reported errors" : "ok");
                run.postStop();
            });
        }
        return wrapped ? wrapped(name, argument, reply) : false;
    };
}

void storeWindowPlace(Running& run) {
    if (run.window == nullptr) return;
    WindowPlace place;
    gtk_window_get_position(GTK_WINDOW(run.window), &place.x, &place.y);
    gtk_window_get_size(GTK_WINDOW(run.window), &place.width, &place.height);
    run.settings->set("window", place.toString());
}

void stopListening(Running& run) {
    g_source_remove(run.interrupt);
    g_source_remove(run.terminate);
}

/// What a start without a display says: the app needs one, and a virtual one will do.
constexpr char const* noDisplayMessage =
    "no display: korvel shows its page in a window and needs a graphical session; without one, "
    "run it on a virtual display (xvfb-run -a korvel --check --no-audio)\n";

/// Frees what the start made when there is no web view: no setting is stored.
int endWithoutWebView(Running& run) {
    std::fputs("Korvel: this system has no web view\n", stderr);
    if (run.arguments.check) checkLine("failed: no web view");
    stopListening(run);
    run.session.reset();
    run.parts.reset();
    run.menu.reset();
    if (run.window != nullptr) gtk_widget_destroy(run.window);
    run.window = nullptr;
    run.audio.reset();
    run.card.reset();
    run.core.reset();
    run.updates.reset();
    run.settings.reset();
    run.alsaMessages.reset();
    run.logger.reset();
    return 1;
}

void startAudio(Running& run) {
    run.card = systemSoundCard();
    run.coreLink = std::make_unique<CoreAudioLink>(*run.core);
    run.settingsLink = std::make_unique<SettingsAudioLink>(*run.settings);
    run.calibrationLink = std::make_unique<SharedCalibrationLink>();
    run.logLink = std::make_unique<LoggerAudioLink>(run.logger);
    run.audio = std::make_unique<AppAudio>(*run.coreLink, *run.card, *run.settingsLink, poster(),
                                           *run.calibrationLink, *run.logLink);
    host::PluginCore* const core = run.core.get();
    run.audio->onCalibrated = [core](audio::Calibration const& record, std::vector<float> phrase) {
        core->applyCalibration(record, std::move(phrase));
    };
    requestMicrophone([&run](bool granted) {
        if (run.audio) run.audio->start(granted);
    });
}

void quit(Running& run) {
    g_source_remove(run.timer);
    stopListening(run);
    storeWindowPlace(run);
    run.parts->attach(nullptr);
    run.audio.reset();
    run.card.reset();
    run.saved->store(*run.core, *run.settings);
    (void)run.settings->save();
    run.parts.reset();
    run.menu.reset();
    g_signal_handlers_disconnect_by_data(run.window, &run);
    if (!run.arguments.check) run.updates->installOnQuit();
    run.updates.reset();
    run.logger->log(diag::Level::info, "host", "the app quit");
    run.session.reset();
    run.container.reset();
    gtk_widget_destroy(run.window);
    run.window = nullptr;
    run.core.reset();
    run.settings.reset();
    run.alsaMessages.reset();
    run.logger.reset();
}

}  // namespace

int runApp(Arguments const& arguments) {
    // Without a display there is no window for the page: say so before a sound card, a
    // JACK client or the engine is started for nothing.
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fputs(noDisplayMessage, stderr);
        if (arguments.check) checkLine("failed: no display");
        return 1;
    }

    Running run;
    run.arguments = arguments;
    // From the start, so that a signal during the start still ends the run cleanly.
    run.loop = g_main_loop_new(nullptr, FALSE);
    run.interrupt = g_unix_signal_add(SIGINT, stopOnSignal, &run);
    run.terminate = g_unix_signal_add(SIGTERM, stopOnSignal, &run);
    run.logger = sharedLogger::get();
    run.alsaMessages = std::make_unique<AlsaMessages>(run.logger);
    run.settings = std::make_unique<AppSettings>(arguments.settings);
    run.updates = std::make_unique<AppUpdates>();
    if (!arguments.check && run.updates->installAtLaunch()) {
        stopListening(run);
        g_main_loop_unref(run.loop);
        return 0;
    }

    // Saves, imports, pack installs and updates cut short by a kill or a crash leave
    // files and folders that nothing else removes: the libraries, the packs, the app's
    // data and the update's work folders. The plug-in's first instance sweeps the same.
    host::removeStartLeftovers();
    if (arguments.data != platform::userDataRoot() / "Korvel")
        (void)preset::removeLeftovers(arguments.data, {});

    run.core = std::make_unique<host::PluginCore>(host::PluginKind::effect, "Standalone",
                                                  (arguments.data / "Takes").string());
    run.saved.emplace(*run.core, *run.settings);
    if (arguments.audio)
        startAudio(run);
    else
        run.core->prepare(48000.0, 512, 2, 0, 2);

    makeWindow(run);
    if (NativeMenu::available())
        run.menu = std::make_unique<NativeMenu>(run.window, [&run](std::string const& command) {
            if (run.parts) run.parts->menuChosen(command);
        });

    AppPartsOptions partsOptions;
    partsOptions.dataFolder = arguments.data;
    partsOptions.audio = run.audio.get();
    partsOptions.updates = run.updates.get();
    partsOptions.menu = run.menu.get();
    partsOptions.post = poster();
    partsOptions.appCommand = [&run](std::string const& command) {
        if (command == "app.about")
            showAbout(run.window);
        else if (command == "app.quit")
            run.postStop();
    };
    run.parts = std::make_unique<AppParts>(*run.core, std::move(partsOptions));

    host::UiSessionOptions sessionOptions = run.parts->uiOptions();
    sessionOptions.pageShown = [&run] {
        if (run.container) run.container->showWebView();
    };
    if (arguments.check) {
        reportCheckStart(run);
        wrapForCheck(run, sessionOptions);
    }
    run.session = std::make_unique<host::UiSession>(*run.core, std::move(sessionOptions));
    if (!run.session->ok()) {
        int const status = endWithoutWebView(run);
        g_main_loop_unref(run.loop);
        return status;
    }

    run.parts->attach(run.session.get());
    if (run.menu)
        gtk_box_pack_start(GTK_BOX(run.column), static_cast<GtkWidget*>(run.menu->bar()), FALSE, FALSE, 0);
    run.container = std::make_unique<host::ViewContainer>(run.session->nativeView(), backgroundColour);
    gtk_box_pack_start(GTK_BOX(run.column), static_cast<GtkWidget*>(run.container->handle()), TRUE, TRUE, 0);
    g_signal_connect(run.window, "configure-event", G_CALLBACK(windowResized), &run);
    if (run.audio) {
        run.audio->onChange = [&run] {
            run.session->emit(protocol::events::audioChanged, run.audio->state());
        };
        run.audio->onCalibrationChange = [&run] {
            run.session->emit(protocol::events::calibrationChanged, run.audio->calibrationState());
        };
    }
    g_signal_connect(run.window, "delete-event", G_CALLBACK(windowClosing), &run);
    // The web view stays hidden until the page is ready, so nothing here shows it.
    if (run.menu) gtk_widget_show_all(static_cast<GtkWidget*>(run.menu->bar()));
    gtk_widget_show(run.column);
    gtk_widget_show(run.window);
    gtk_window_present(GTK_WINDOW(run.window));

    run.tickCount = 0;
    run.timer = g_timeout_add(tickMilliseconds, tick, &run);
    if (!run.stopping) g_main_loop_run(run.loop);

    quit(run);
    g_main_loop_unref(run.loop);
    return run.checkFailed ? 1 : 0;
}

}  // namespace kv::app
