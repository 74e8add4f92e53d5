// kv_page_server: the built page, as compiled into the program, served on 127.0.0.1
// to a browser under test, with a real bridge endpoint over a core whose input plays a
// test tone. Test-only: the page it serves carries a shim that defines `__kv_post` over
// HTTP; the shipped program never does.
//
//   kv_page_server [--port N] [--tracks N]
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
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "LoopbackHttpServer.h"
#include "PageGate.h"
#include "PageSession.h"
#include "PageShim.h"
#include "ToneThread.h"
#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"
#include "kv/protocol/BridgeEndpoint.h"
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
};

std::optional<Options> readOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view const name = argv[i];
        if (i + 1 >= argc || (name != "--port" && name != "--tracks")) return std::nullopt;
        char* end = nullptr;
        unsigned long const value = std::strtoul(argv[++i], &end, 10);
        if (end == argv[i] || *end != '\0' || value > 65535) return std::nullopt;
        (name == "--port" ? options.port : options.tracks) = static_cast<unsigned>(value);
    }
    return options;
}

/// The server's side of the page: files, the event streams and the bridge's messages.
class PageServer {
public:
    PageServer(kv::host::PluginCore& core_, unsigned port)
        : core(core_),
          locations(core_.engine.assets().locations()),
          server(
              static_cast<std::uint16_t>(port),
              [this](RequestHead const& head, std::string const& body) { return answer(head, body); },
              [this](RequestHead const& head) { return gate.admits(head); }),
          gate(server.port()),
          endpoint(
              core_.engine, [this] { return hostInfo(); },
              [this](std::string_view event, json const& payload) {
                  server.send({}, eventText(json{{"event", std::string(event)}, {"payload", payload}}));
              }) {}

    bool ok() const { return server.ok(); }
    std::string address() const { return gate.address(); }

    void run() {
        auto nextTick = std::chrono::steady_clock::now();
        while (stopRequested == 0) {
            auto const now = std::chrono::steady_clock::now();
            if (now >= nextTick) {
                core.tick();
                endpoint.update();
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
    kv::HostInfo hostInfo() const {
        kv::HostInfo info;
        info.host = "standalone";
        info.format = "Standalone";
        info.sampleRate = rateHz;
        info.blockSize = blockFrames;
        // Only what this program answers: no sound card or recorder here.
        info.capabilities = json{{"audioSettings", false}, {"calibration", false},    {"nativeMenu", false},
                                 {"recorder", false},      {"catcher", false},        {"backing", false},
                                 {"practiceLog", false},   {"practiceExport", false}, {"toneMatch", true},
                                 {"exportAudio", false},   {"updater", false},        {"licences", true},
                                 {"feedback", false},      {"mixer", false},          {"inputChoice", false}};
        return info;
    }

    json request(std::string_view name, json const& argument) {
        if (name == "app.licences")
            return json{{"ok", true}, {"value", {{"text", kv::notices::licencesText()}}}};
        if (name == "app.startup") std::cout << "app.startup " << eventText(argument) << std::endl;
        // The core's tone matcher, as the UI session routes it.
        if ((name == "match.get" || name == "match.clear" || name == "match.analyse") && core.toneMatcher)
            return core.toneMatcher->handle(name, argument);
        return endpoint.handle(name, argument);
    }

    void sendMatchChanges() {
        if (!core.toneMatcher) return;
        std::uint64_t const revision = core.toneMatcher->changes();
        if (revision == matchRevision) return;
        matchRevision = revision;
        server.send({}, eventText(json{{"event", "match.changed"}, {"payload", core.toneMatcher->state()}}));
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
            for (json const& message : messages) {
                // The page's {"loaded": true} and anything without an id get no reply.
                if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer())
                    continue;
                json const name = message.value("name", json());
                json const reply = name.is_string()
                                       ? request(name.get<std::string>(), message.value("argument", json()))
                                       : json{{"ok", false}, {"error", "a request needs a name"}};
                server.send(page, eventText(json{{"id", message["id"]}, {"value", reply}}));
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
    std::uint64_t matchRevision = 0;
};

}  // namespace

int main(int argc, char** argv) {
    auto const options = readOptions(argc, argv);
    if (!options || options->tracks > kv::pageserver::maxTracks) {
        std::cerr << "usage: kv_page_server [--port N] [--tracks 1.." << kv::pageserver::maxTracks << "]\n";
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    kv::host::PluginCore core(kv::host::PluginKind::effect, "Standalone", "");
    core.prepare(rateHz, blockFrames, 1, 0, 2);
    if (options->tracks > 0) {
        if (auto error =
                core.engine.loadPreset(kv::pageserver::sessionOfTracks(options->tracks), 0, nullptr, "")) {
            std::cerr << "the session did not load: " << error->message << "\n";
            return 1;
        }
    }
    PageServer page(core, options->port);
    if (!page.ok()) {
        std::cerr << "cannot listen on 127.0.0.1:" << options->port << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    kv::pageserver::ToneThread tone(core, rateHz, blockFrames);
    std::cout << page.address() << std::endl;
    page.run();
    return 0;
}
