#include "kv/host/UiSession.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv/platform/FileDialog.h"
#include "kv/platform/Folders.h"
#include "kv/platform/HttpsTransport.h"
#include "kv/protocol/Events.h"
#include "kv/protocol/Reply.h"
#include "kv/protocol/Requests.h"
#include "kv/webview/EmbeddedFiles.h"
#include "kv/webview/LicencesText.h"
#include "kv/webview/ServeAsset.h"
#include "kv/webview/WebHost.h"

namespace kv::host {

namespace {

/// How long a loaded page that never reports its start-up waits before it counts as shown.
constexpr double shownFallbackMs = 1500.0;

}  // namespace

UiSession::UiSession(PluginCore& core_, UiSessionOptions options_)
    : core(core_),
      options(std::move(options_)),
      openedMs(core_.startup.elapsedMs()),
      shared(std::make_shared<Shared>()),
      bridge(
          core_.engine, [this] { return hostInfo(); },
          [this](std::string_view event, json const& payload) {
              if (web) web->emit(event, payload);
          }) {
    opening.number = ++core.sessionCount;
    shared->owner = this;
    platform::HttpsOptions https;
    https.cancel = shared->closing;
    https.allowLoopback = false;
    https.caFile = options.testing.caFile;
    shared->transport = options.testing.transport ? options.testing.transport
                                                  : platform::httpsTransport(std::move(https));
    StartupTimes::mark(core.startup.editorOpenedMs, openedMs);

    record::AudioExportOptions exportOptions;
    std::weak_ptr<Shared> weak = shared;
    exportOptions.saveAs = [this, weak](std::string const& suggested,
                                        record::AudioExportOptions::Answer answer) {
        // One panel per session at a time.
        if (saveDialogOpen) {
            answer(std::nullopt);
            return;
        }
        saveDialogOpen = true;
        platform::FileDialog dialog;
        dialog.kind = platform::FileDialog::Kind::save;
        dialog.title = "Save as WAV";
        dialog.folder = platform::userMusic();
        dialog.fileName = suggested;
        dialog.extensions = {"wav"};
        platform::showFileDialog(
            dialog, platform::postToMain,
            [weak, answer = std::move(answer)](std::optional<std::filesystem::path> chosen) {
                auto const state = weak.lock();
                if (!state || !state->owner) return;
                state->owner->saveDialogOpen = false;
                answer(std::move(chosen));
            });
    };
    exportOptions.timeoutSeconds = 10.0;
    exporter.emplace(core.engine, std::move(exportOptions));

    opening.webViewMade = msSinceOpened();
    webview::WebHostOptions page;
    page.fetch = [this](std::string_view path) { return resource(path); };
    page.request = [this](std::string_view name, json const& argument, webview::ReplyFunction reply) {
        request(name, argument, [reply = std::move(reply)](json value) { reply(value); });
    };
    page.loaded = [this] { pageLoaded = true; };
    web = std::make_unique<webview::WebHost>(std::move(page));
}

UiSession::~UiSession() {
    shared->owner = nullptr;
    shared->closing->store(true);
    std::vector<Shared::Worker> workers;
    {
        std::lock_guard const lock(shared->mutex);
        workers.swap(shared->workers);
    }
    // A worker whose result came back only returns now; one still waiting on the network
    // may be stuck where the closing flag cannot reach (a name look-up), and the main
    // thread never waits for that. It owns everything it touches, so it is let go; the
    // code it runs stays mapped (the plug-in's editor file is linked never to unload).
    for (auto& worker : workers) {
        if (!worker.thread.joinable()) continue;
        if (worker.finished->load())
            worker.thread.join();
        else
            worker.thread.detach();
    }
    web.reset();
    exporter.reset();
}

bool UiSession::ok() const {
    return web && web->ok();
}

void* UiSession::nativeView() const {
    return ok() ? web->nativeView() : nullptr;
}

void UiSession::emit(std::string_view event, json const& payload) {
    if (web) web->emit(event, payload);
}

double UiSession::msSinceOpened() const {
    return core.startup.elapsedMs() - openedMs;
}

void UiSession::markShown() {
    shown = true;
    opening.shown = msSinceOpened();
    if (options.pageShown) options.pageShown();
}

void UiSession::show() {
    if (!shown) markShown();
}

void UiSession::tick(bool telemetry) {
    // Until the page has loaded, the main thread only waits for WebKit's processes to
    // start; the module manifests, most of the work of the page's first request, are
    // made meanwhile and kept by the registry.
    if (!pageLoaded && !connectPrepared) {
        connectPrepared = true;
        (void)core.engine.modules().manifests();
    }
    if (pageLoaded && !shown && opening.webViewMade &&
        msSinceOpened() - *opening.webViewMade > shownFallbackMs)
        markShown();
    bridge.update();
    if (exporter) exporter->update();
    if (core.toneMatcher) {
        std::uint64_t const revision = core.toneMatcher->changes();
        if (revision != matchRevision) {
            matchRevision = revision;
            emit(protocol::events::matchChanged, core.toneMatcher->state());
        }
    }
    if (telemetry) bridge.sendTelemetry();
}

protocol::RequestTable<UiSession::Handler> const& UiSession::requestTable() {
    using protocol::Role;
    static protocol::RequestTable<Handler> const table = [] {
        protocol::RequestTable<Handler> t("the session");
        // The tone matcher answers when the core has one; otherwise the endpoint refuses.
        t.bind(
            protocol::requests::matchRequests,
            [](UiSession& self, std::string_view name, json const& argument, Reply& reply) {
                reply(self.core.toneMatcher ? self.core.toneMatcher->handle(name, argument)
                                            : self.bridge.handle(name, argument));
            },
            Role::passesOn);
        t.bind("app.startup", [](UiSession& self, std::string_view, json const& argument, Reply& reply) {
            reply(self.startupReported(argument));
        });
        t.bind({"feed.refresh", "feed.install"},
               [](UiSession& self, std::string_view name, json const& argument, Reply& reply) {
                   self.fetchFeed(name, argument, std::move(reply));
               });
        // Only a pack whose native code the page wants installed asks the user first.
        t.bind(
            "pack.install",
            [](UiSession& self, std::string_view, json const& argument, Reply& reply) {
                if (argument.is_object() && argument.value("allowNative", json()).is_boolean() &&
                    argument.at("allowNative").get<bool>())
                    self.installPackAsked(argument, std::move(reply));
                else
                    self.installPack(argument, std::move(reply));
            },
            Role::passesOn);
        t.bind("node.exportAudio", [](UiSession& self, std::string_view, json const& argument, Reply& reply) {
            self.exporter->start(argument,
                                 [reply = std::move(reply)](json const& envelope) { reply(envelope); });
        });
        t.bind(
            "diagnostics.report",
            [](UiSession& self, std::string_view name, json const& argument, Reply& reply) {
                reply(self.bridge.handle(name, self.withHostSections(argument)));
            },
            Role::passesOn);
        t.bind("feedback.send", [](UiSession& self, std::string_view, json const& argument, Reply& reply) {
            self.sendFeedback(argument, std::move(reply));
        });
        t.bind("app.licences", [](UiSession&, std::string_view, json const&, Reply& reply) {
            reply(protocol::answer({{"text", std::string(notices::licencesText())}}));
        });
        return t;
    }();
    return table;
}

void UiSession::request(std::string_view name, json const& argument, Reply reply) {
    if (options.extraHandler && options.extraHandler(name, argument, reply)) return;
    if (Handler const* own = requestTable().find(name))
        (*own)(*this, name, argument, reply);
    else
        reply(bridge.handle(name, argument));
}

std::optional<webview::Resource> UiSession::resource(std::string_view path) const {
    // The asset folders are read on every request, so a pack installed during the session
    // serves its files at once.
    if (auto content = webview::serveAsset(path, core.engine.assets().locations())) return content;
    auto const file = webui::findEmbeddedFile(path);
    if (!file) return std::nullopt;
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(file->data.data());
    return webview::Resource{std::vector<std::uint8_t>(bytes, bytes + file->data.size()),
                             std::string(file->mimeType)};
}

std::size_t UiSession::workerCount() const {
    std::lock_guard const lock(shared->mutex);
    return shared->workers.size();
}

void UiSession::startWorker(std::function<void(std::shared_ptr<std::atomic<bool>>)> task) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::vector<Shared::Worker> done;
    {
        std::lock_guard const lock(shared->mutex);
        auto& workers = shared->workers;
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->finished->load()) {
                done.push_back(std::move(*it));
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        workers.push_back({std::thread([task = std::move(task), finished] { task(finished); }), finished});
    }
    // Their results have reached the main thread: they only return, so joining is brief.
    for (auto& worker : done)
        if (worker.thread.joinable()) worker.thread.join();
}

}  // namespace kv::host
