// kv_page_server: the built page, as compiled into the program, served on 127.0.0.1
// to a browser under test, with a real bridge endpoint over a core whose input plays a
// test tone, and the app's own parts beside it (recorder and takes, riff catcher, backing
// track, practice log, autosave) and the exporter of a module's held audio. Test-only:
// the page it serves carries a shim that defines `__kv_post` over HTTP; the shipped
// program never does.
//
//   kv_page_server [--port N] [--tracks N] [--data DIR] [--riff]
//
// --riff plays the built-in guitar phrase into the input, over and over, instead of the tone.
// The app's parts keep their files in DIR (made when missing), or else in a fresh
// temporary folder that goes when the server ends. File panels are stand-ins: a save
// panel takes its proposed name in DIR/Saved, an open panel is cancelled.
//
// It listens on 127.0.0.1 only and prints the page's address, with a random token in its
// query, as its first line; requests without the token (or the cookie the page's load
// sets), for another host name or from another origin are refused. Then it prints one
// line per "app.startup" the page sends, and runs until SIGTERM or SIGINT.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "FilePanels.h"
#include "LoopbackHttpServer.h"
#include "MainQueue.h"
#include "PageGate.h"
#include "PageSession.h"
#include "PageShim.h"
#include "ToneThread.h"
#include "kv/app/AppParts.h"
#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/record/AudioExport.h"
#include "kv/render/TestRiff.h"
#include "kv/webview/EmbeddedFiles.h"
#include "kv/webview/LicencesText.h"
#include "kv/webview/ServeAsset.h"

namespace {

using kv::json;
using kv::pageserver::HttpAnswer;
using kv::pageserver::RequestHead;

constexpr double rateHz = 48000.0;
constexpr std::size_t blockFrames = 128;
/// The host's main-thread tick, as in the app.
constexpr std::chrono::milliseconds tickPeriod{33};

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

/// Compact and ASCII only, invalid UTF-8 replaced: one event line never breaks.
std::string eventText(json const& message) {
    return message.dump(-1, ' ', true, json::error_handler_t::replace);
}

struct Options {
    unsigned port = 0;
    unsigned tracks = 0;
    std::filesystem::path data;
    bool riff = false;
};

std::optional<Options> readOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view const name = argv[i];
        if (name == "--riff") {
            options.riff = true;
            continue;
        }
        if (i + 1 >= argc || (name != "--port" && name != "--tracks" && name != "--data")) return std::nullopt;
        if (name == "--data") {
            options.data = argv[++i];
            if (options.data.empty()) return std::nullopt;
            continue;
        }
        char* end = nullptr;
        unsigned long const value = std::strtoul(argv[++i], &end, 10);
        if (end == argv[i] || *end != '\0' || value > 65535) return std::nullopt;
        (name == "--port" ? options.port : options.tracks) = static_cast<unsigned>(value);
    }
    return options;
}

/// The app's data folder for this run: the one named, or a fresh temporary one that goes
/// with the server.
class DataFolder {
public:
    explicit DataFolder(std::filesystem::path named) : folder(std::move(named)) {
        std::error_code error;
        if (folder.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path(error) / "kv-page-server-XXXXXX").string();
            if (!error && ::mkdtemp(pattern.data()) != nullptr) {
                folder = pattern;
                temporary = true;
            }
        } else {
            std::filesystem::create_directories(folder, error);
        }
        made = !folder.empty() && std::filesystem::is_directory(folder, error);
    }
    ~DataFolder() {
        std::error_code error;
        if (temporary) std::filesystem::remove_all(folder, error);
    }
    DataFolder(DataFolder const&) = delete;
    DataFolder& operator=(DataFolder const&) = delete;

    bool ok() const { return made; }
    std::filesystem::path const& path() const { return folder; }

private:
    std::filesystem::path folder;
    bool temporary = false;
    bool made = false;
};

kv::record::AudioExportOptions exportOptions(kv::pageserver::FilePanels const& panels) {
    kv::record::AudioExportOptions options;
    options.saveAs = [&panels](std::string const& suggested, kv::record::AudioExportOptions::Answer answer) {
        answer(panels.savePlace(suggested, {"wav"}));
    };
    return options;
}

/// The server's side of the page: files, the event streams and the bridge's messages.
class PageServer {
public:
    using Reply = kv::app::AppParts::Reply;

    PageServer(kv::host::PluginCore& core_, unsigned port, std::filesystem::path const& data)
        : core(core_),
          locations(core_.engine.assets().locations()),
          server(
              static_cast<std::uint16_t>(port),
              [this](RequestHead const& head, std::string const& body) { return answer(head, body); },
              [this](RequestHead const& head) { return gate.admits(head); }),
          gate(server.port()),
          endpoint(
              core_.engine, [this] { return hostInfo(); },
              [this](std::string_view event, json const& payload) { sendEvent(event, payload); }),
          panels(data / "Saved"),
          parts(core_, partsOptions(data)),
          exporter(core_.engine, exportOptions(panels)) {
        endpoint.hostTelemetry = [this](std::string_view topic) { return parts.hostTelemetry(topic); };
    }

    bool ok() const { return server.ok(); }
    std::string address() const { return gate.address(); }

    void run() {
        auto nextTick = std::chrono::steady_clock::now();
        while (stopRequested == 0) {
            auto const now = std::chrono::steady_clock::now();
            if (now >= nextTick) {
                core.tick();
                parts.tick();
                queue.runPending();
                endpoint.update();
                exporter.update();
                sendMatchChanges();
                endpoint.sendTelemetry();
                nextTick += tickPeriod;
                if (nextTick < now) nextTick = now + tickPeriod;
            }
            auto const wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now);
            server.serve(static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
        }
    }

private:
    kv::HostInfo hostInfo() {
        kv::HostInfo info;
        info.host = "standalone";
        info.format = "Standalone";
        info.sampleRate = rateHz;
        info.blockSize = blockFrames;
        // Only what this program answers: no sound card, updater or menu bar; the app's
        // parts tell what they serve.
        json capabilities = json{{"toneMatch", true}, {"exportAudio", true}, {"licences", true}, {"feedback", false}};
        json const served = parts.uiOptions().features;
        for (auto const& [name, value] : served.items()) capabilities[name] = value;
        info.capabilities = std::move(capabilities);
        return info;
    }

    kv::app::AppPartsOptions partsOptions(std::filesystem::path const& data) {
        kv::app::AppPartsOptions options;
        options.dataFolder = data;
        options.post = queue.poster();
        options.seams.showDialog = [this](kv::platform::FileDialog const& dialog, kv::platform::PostFunction post,
                                          kv::platform::DialogCompletion completion) {
            panels.show(dialog, post, std::move(completion));
        };
        options.seams.events = [this](std::string_view event, json const& payload) { sendEvent(event, payload); };
        return options;
    }

    void sendEvent(std::string_view event, json const& payload) {
        server.send({}, eventText(json{{"event", std::string(event)}, {"payload", payload}}));
    }

    /// Routes one request as the app's page session does: the app's parts first, then the
    /// session's own requests, then the endpoint. The reply may come later.
    void request(std::string_view name, json const& argument, Reply reply) {
        if (name == "app.startup") std::cout << "app.startup " << eventText(argument) << std::endl;
        if (parts.handle(name, argument, reply)) return;
        if (name == "app.licences")
            reply(json{{"ok", true}, {"value", {{"text", kv::notices::licencesText()}}}});
        else if ((name == "match.get" || name == "match.clear" || name == "match.analyse") && core.toneMatcher)
            reply(core.toneMatcher->handle(name, argument));
        else if (name == "node.exportAudio")
            exporter.start(argument, [reply = std::move(reply)](json const& envelope) { reply(envelope); });
        else
            reply(endpoint.handle(name, argument));
    }

    void sendMatchChanges() {
        if (!core.toneMatcher) return;
        std::uint64_t const revision = core.toneMatcher->changes();
        if (revision == matchRevision) return;
        matchRevision = revision;
        sendEvent("match.changed", core.toneMatcher->state());
    }

    HttpAnswer answer(RequestHead const& head, std::string const& body) {
        std::string const page = kv::pageserver::queryValue(head.query, "page");
        if (head.path == kv::pageserver::eventsPath) {
            if (head.method != "GET" || page.empty())
                return {400, "text/plain", "a stream needs a page", {}, {}};
            return {200, "", "", page, {}};
        }
        if (head.path == kv::pageserver::postPath) {
            if (head.method != "POST" || page.empty())
                return {400, "text/plain", "a post needs a page", {}, {}};
            json const messages = json::parse(body, nullptr, false);
            if (!messages.is_array()) return {400, "text/plain", "not a list of messages", {}, {}};
            if (messages.size() > kv::pageserver::maxPostMessages)
                return {413,
                        "text/plain",
                        "a post holds " + std::to_string(messages.size()) + " messages; at most " +
                            std::to_string(kv::pageserver::maxPostMessages) + " are taken at once",
                        {},
                        {}};
            for (json const& message : messages) {
                // The page's {"loaded": true} and anything without an id get no reply.
                if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer())
                    continue;
                json const name = message.value("name", json());
                Reply reply = [this, page, id = message["id"]](json const& value) {
                    server.send(page, eventText(json{{"id", id}, {"value", value}}));
                };
                if (name.is_string())
                    request(name.get<std::string>(), message.value("argument", json()), reply);
                else
                    reply(json{{"ok", false}, {"error", "a request needs a name"}});
            }
            return {204, "text/plain", "", {}, {}};
        }
        if (head.method != "GET") return {405, "text/plain", "GET only", {}, {}};
        if (auto const content = kv::webview::serveAsset(head.path, locations))
            return {200, content->mimeType, std::string(content->data.begin(), content->data.end()), {}, {}};
        auto const file = kv::webui::findEmbeddedFile(head.path);
        if (!file) return {404, "text/plain", "not found", {}, {}};
        if (file->path == "index.html")
            return {200,
                    std::string(file->mimeType),
                    kv::pageserver::pageWithShim(file->data),
                    {},
                    gate.hasTokenInQuery(head) ? gate.setCookieHeader() : std::string()};
        return {200, std::string(file->mimeType), std::string(file->data), {}, {}};
    }

    kv::host::PluginCore& core;
    kv::AssetLocations const locations;
    kv::pageserver::LoopbackHttpServer server;
    kv::pageserver::PageGate const gate;
    kv::BridgeEndpoint endpoint;
    kv::pageserver::MainQueue queue;
    kv::pageserver::FilePanels const panels;
    // Last, so that they go first: their late replies and events reach the server.
    kv::app::AppParts parts;
    kv::record::AudioExport exporter;
    std::uint64_t matchRevision = 0;
};

}  // namespace

int main(int argc, char** argv) {
    auto const options = readOptions(argc, argv);
    if (!options || options->tracks > kv::pageserver::maxTracks) {
        std::cerr << "usage: kv_page_server [--port N] [--tracks 1.." << kv::pageserver::maxTracks
                  << "] [--data DIR] [--riff]\n";
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    DataFolder const data(options->data);
    if (!data.ok()) {
        std::cerr << "no data folder at " << options->data << "\n";
        return 1;
    }
    // The takes the recorder keeps are the tone matcher's, as in the app.
    kv::host::PluginCore core(kv::host::PluginKind::effect, "Standalone", (data.path() / "Takes").string());
    core.prepare(rateHz, blockFrames, 1, 0, 2);
    if (options->tracks > 0) {
        if (auto error =
                core.engine.loadPreset(kv::pageserver::sessionOfTracks(options->tracks), 0, nullptr, "")) {
            std::cerr << "the session did not load: " << error->message << "\n";
            return 1;
        }
    }
    PageServer page(core, options->port, data.path());
    if (!page.ok()) {
        std::cerr << "cannot listen on 127.0.0.1:" << options->port << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    // The phrase is made here, once: the thread that plays it only reads it.
    std::span<float const> const phrase =
        options->riff ? std::span<float const>(kv::render::testPhrase()) : std::span<float const>();
    kv::pageserver::ToneThread tone(core, rateHz, blockFrames, phrase);
    std::cout << page.address() << std::endl;
    page.run();
    return 0;
}
