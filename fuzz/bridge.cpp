// The engine protocol as the page drives it: a connected bridge endpoint over an engine
// with a small user library of presets and setlists in a temporary folder, fed a list of
// requests [{"name": ..., "argument": ...}, ...] read from the input. Every reply must be
// a reply envelope that the host can write out as JSON, no exception may leave the
// endpoint, and a refused "session.dispatch" must leave the document's revision as it
// was. Each input starts from the default session and a fresh copy of the library, with
// a new endpoint that has connected.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/engine/Engine.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/session/Session.h"

namespace {

constexpr std::size_t mostRequests = 16;

/// The temporary folder of the user library, removed when the fuzzer ends.
struct Library {
    kv::fuzz::Scratch scratch{"bridge"};
    std::filesystem::path const& root = scratch.path();

    std::filesystem::path user() const { return root / "user"; }

    static void write(std::filesystem::path const& file, std::string const& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    /// The library as every input finds it: presets A and B, a setlist of both, a file
    /// outside the library and a link to it from inside.
    void restore() const {
        std::error_code ignored;
        std::filesystem::remove_all(user(), ignored);
        kv::json const rig = {
            {"nodes", kv::json::array()},
            {"connections", kv::json::array({kv::json{{"from", "input"}, {"to", "output"}}})}};
        for (char const* name : {"A", "B"})
            write(user() / ("presets/" + std::string(name) + ".kvpreset"),
                  kv::json{{"format", 1}, {"kind", "rig"}, {"meta", {{"name", name}}}, {"rig", rig}}.dump());
        write(
            user() / "setlists/Two.kvsetlist",
            R"({"format": 1, "name": "Two", "programChange": false, "steps": [)"
            R"({"preset": "presets/A.kvpreset"}, {"preset": "presets/B.kvpreset", "scene": 1, "tempo": 90}]})");
        write(root / "outside/Secret.kvpreset",
              kv::json{{"format", 1}, {"kind", "rig"}, {"meta", {{"name", "Secret"}}}, {"rig", rig}}.dump());
        std::filesystem::create_symlink(root / "outside/Secret.kvpreset", user() / "presets/Out.kvpreset",
                                        ignored);
    }
};

struct Stage {
    Library library;
    std::unique_ptr<kv::Engine> engine;

    Stage() {
        library.restore();
        kv::EngineOptions options;
        options.workers = 1;
        options.locations.userLibrary = library.user();
        engine = std::make_unique<kv::Engine>(kv::ModuleRegistry::withBuiltIns(), std::move(options));
    }
};

Stage& stage() {
    static Stage made;
    return made;
}

/// Whether the host could write this value out: JSON with valid UTF-8 texts.
bool writable(kv::json const& value) {
    try {
        (void)value.dump();
        return true;
    } catch (kv::json::exception const&) {
        return false;
    }
}

bool isEnvelope(kv::json const& reply) {
    if (!reply.is_object()) return false;
    auto const ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean()) return false;
    if (ok->get<bool>()) return reply.size() == 2 && reply.contains("value");
    auto const error = reply.find("error");
    if (error == reply.end() || !error->is_string()) return false;
    auto const code = reply.find("code");
    return reply.size() == 2 || (reply.size() == 3 && code != reply.end() && code->is_string());
}

}  // namespace

KV_FUZZ_TARGET(bridge) {
    std::optional<kv::json> const input = kv::parseJson(kv::fuzz::textOf(data, size));
    if (!input || !input->is_array()) return 0;
    Stage& here = stage();
    kv::Engine& engine = *here.engine;
    engine.workerPool().waitIdle();
    here.library.restore();
    engine.closeSetlist();
    if (engine.load(kv::session::makeDefault())) std::abort();
    engine.update();

    kv::BridgeEndpoint endpoint(
        engine,
        [] {
            return kv::HostInfo{"plugin", "CLAP", 48000.0, 64, kv::json::object()};
        },
        [](std::string_view, kv::json const& payload) {
            if (!writable(payload)) std::abort();
        });
    if (!isEnvelope(endpoint.handle("engine.connect", kv::json{{"protocolVersion", 36}}))) std::abort();

    std::size_t count = 0;
    for (kv::json const& request : *input) {
        if (++count > mostRequests) break;
        if (!request.is_object()) continue;
        auto const name = request.find("name");
        if (name == request.end() || !name->is_string()) continue;
        auto const argument = request.find("argument");
        std::uint64_t const before = engine.session().revision();
        kv::json const reply =
            endpoint.handle(name->get<std::string>(), argument == request.end() ? kv::json() : *argument);
        if (!isEnvelope(reply) || !writable(reply)) std::abort();
        if (*name == "session.dispatch" && !reply["ok"].get<bool>() && engine.session().revision() != before)
            std::abort();
        engine.update();
        endpoint.update();
        endpoint.sendTelemetry();  // whatever was watched must make a writable frame
    }
    engine.workerPool().waitIdle();
    return 0;
}
