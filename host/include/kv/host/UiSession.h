#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kv/base/Json.h"
#include "kv/feed/Transport.h"
#include "kv/host/EditorOpening.h"
#include "kv/host/PluginCore.h"
#include "kv/host/UiSessionOptions.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/HostInfo.h"
#include "kv/protocol/RequestTable.h"
#include "kv/record/AudioExport.h"
#include "kv/webview/Resource.h"

namespace kv::webview {
class WebHost;
}

namespace kv::host {

/// Binds one plug-in core to one web page: owns the web view that shows it, the engine
/// protocol's endpoint and the exporter of a module's held audio; routes every page
/// request (the host's extra handler first, then the session's own requests, then the
/// endpoint); pumps events, the exporter and the tone matcher on every tick; runs the
/// session's worker threads (feed fetches, feedback); a worker still running when the
/// session ends is let go, never waited for.
///
/// Threads: everything on the main thread. Workers own what they touch (what they
/// captured, and the shared state) and hand results back through the GLib main loop
/// (g_idle_add); those results act only while the session exists.
class UiSession {
public:
    using Reply = UiSessionOptions::Reply;

    /// The state workers and late callbacks reach through a weak pointer.
    struct Shared {
        UiSession* owner = nullptr;  ///< cleared first when the session ends
        std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
        feed::Transport transport;
        std::mutex mutex;  ///< guards `workers`, never held while joining
        /// A worker and whether its result has reached the main thread, after which the
        /// thread only returns and may be joined.
        struct Worker {
            std::thread thread;
            std::shared_ptr<std::atomic<bool>> finished;
        };
        std::vector<Worker> workers;
    };

    UiSession(PluginCore& core, UiSessionOptions options);
    /// Stops transfers in flight, joins the workers whose results came back and lets the
    /// others go; late replies are dropped.
    ~UiSession();
    UiSession(UiSession const&) = delete;
    UiSession& operator=(UiSession const&) = delete;

    /// The web view exists.
    bool ok() const;
    /// The web view's native widget when `ok`, else null.
    void* nativeView() const;
    /// Sends an event to the page; nothing without a web view.
    void emit(std::string_view event, json const& payload);
    /// The 33 ms timer tick; `telemetry`: send telemetry frames.
    void tick(bool telemetry);
    /// Answers one page request, now or later; main thread.
    void request(std::string_view name, json const& argument, Reply reply);
    /// One request the session answers itself, or adds to before the endpoint answers it.
    using Handler =
        std::function<void(UiSession&, std::string_view name, json const& argument, Reply& reply)>;
    /// The requests the session takes before the endpoint, bound once.
    static protocol::RequestTable<Handler> const& requestTable();
    /// Marks the page shown at once.
    void show();

    /// What the page is told about this host; built afresh on every call.
    HostInfo hostInfo() const;
    /// The answer to "app.startup": the page is shown, its paint times are recorded and
    /// the start-up lines logged.
    json startupReported(json const& argument);
    /// The diagnostics report's argument with the host's sections added.
    json withHostSections(json argument) const;
    /// Answers "feedback.send": at once when refused, else later on the main thread.
    void sendFeedback(json const& argument, Reply reply);
    /// Answers "feed.refresh" and "feed.install" with an "id" on a worker of its own, the
    /// reply later on the main thread; any other "feed.install" at once.
    void fetchFeed(std::string_view name, json const& argument, Reply reply);
    /// Answers "pack.install" later on the main thread: the files are written on the
    /// engine's worker pool, then the engine reloads and the reply tells the result.
    void installPack(json const& argument, Reply reply);
    /// Answers "pack.install" with "allowNative" true: a pack with native code goes in only
    /// after the user said yes in a native dialog; without a dialog the answer is no.
    void installPackAsked(json const& argument, Reply reply);
    /// The page's file at `path`: a content file from the asset folders as they are now,
    /// else one of the page compiled into the program.
    std::optional<webview::Resource> resource(std::string_view path) const;

    /// This session's number and opening times.
    EditorOpening const& editorOpening() const { return opening; }
    /// Worker threads kept, running or finished but not yet joined.
    std::size_t workerCount() const;
    /// The engine protocol's endpoint: the app gives it and takes back its telemetry source.
    BridgeEndpoint& endpoint() noexcept { return bridge; }

private:
    /// Runs `task` on a worker thread kept in the shared list; finished workers are
    /// joined first, so the list holds only those still running.
    void startWorker(std::function<void(std::shared_ptr<std::atomic<bool>> finished)> task);
    void markShown();
    /// Answers a refusal (or a reply already made) at once; else installs the archive asked
    /// for on the engine's worker pool, the engine reloads and `reply` gets
    /// `replyOf(result)` later on the main thread (nothing when the session is gone by then).
    void installOnPool(std::variant<BridgeEndpoint::PackInstallAsked, json> asked,
                       std::function<json(pack::Installed const&)> replyOf, Reply reply);
    /// Installs what a feed download brought, a pack on the engine's worker pool.
    void installFeedDownload(feed::Download download, Reply reply);
    /// Asks the user about the native code `refused` names, then installs or refuses.
    void askNativeConsent(json const& argument, json refused, Reply reply);
    double msSinceOpened() const;
    json hostSection() const;
    /// The feedback server's base address: the build's, or a test's stand-in.
    std::string feedbackAddress() const;

    PluginCore& core;
    UiSessionOptions options;
    double openedMs = 0.0;
    EditorOpening opening;
    std::shared_ptr<Shared> shared;
    BridgeEndpoint bridge;
    std::unique_ptr<webview::WebHost> web;
    std::optional<record::AudioExport> exporter;
    bool saveDialogOpen = false;
    bool pageLoaded = false;
    bool shown = false;
    bool connectPrepared = false;
    std::uint64_t matchRevision = 0;
};

}  // namespace kv::host
