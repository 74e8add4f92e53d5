/*
 * Builds a plain-text report of the engine's state and passes the UI's own messages to the
 * engine's log. The report is one string that grows step by step: host and log file, engine
 * figures, tracks, sections the caller sent, and the newest log lines. Some members of a wrong
 * type make the JSON readers throw; BridgeEndpoint::handle turns that into a failure answer, so no
 * partial report is sent.
 */
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Arguments.h"
#include "kv/base/EngineVersion.h"
#include "kv/base/Utf8.h"
#include "kv/diag/Level.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/LatencyText.h"
#include "kv/protocol/Requests.h"

namespace kv {

using protocol::answer;
using protocol::failure;

namespace {

/// How many of the log's newest lines a report carries.
constexpr std::uint64_t reportLogLines = 200;

// Formats with a fixed number of decimals: fixed(48000.0, 0) gives "48000".
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

/// The member's text; empty when it is missing (a wrong type throws, as the reader must).
std::string textOr(json const& object, char const* key) {
    auto const found = object.find(key);
    // A member that is present but null is a wrong type as well, so it throws instead of giving an
    // empty text.
    return found == object.end() ? std::string() : found->get<std::string>();
}

// Appends one line for the track and one more for each problem the engine has for its id. A track
// "t1" whose rig holds a bypassed node "n1" of module "gate" gives "Track t1: n1 (gate) bypassed".
// The get_ref below is there for its type check: it throws when the track is no object.
void trackLines(std::string& text, json const& track, Engine const& engine) {
    (void)track.get_ref<json::object_t const&>();
    std::string const id = textOr(track, "id");
    text += "Track " + id + ":";
    auto const rig = track.find("rig");
    if (rig != track.end()) {
        (void)rig->get_ref<json::object_t const&>();  // any other type is refused, as a read would be
        auto const nodes = rig->find("nodes");
        if (nodes != rig->end() && nodes->is_array()) {
            for (json const& node : *nodes) {
                // A node that is no object is passed over, but an id, module or bypass of the
                // wrong type throws and ends the report.
                if (!node.is_object()) continue;
                text += " " + textOr(node, "id") + " (" + textOr(node, "module") + ")";
                auto const bypass = node.find("bypass");
                if (bypass != node.end() && bypass->get<bool>()) text += " bypassed";
            }
        }
    }
    text += "\n";
    for (std::string const& problem : engine.problems(id)) text += "  problem: " + problem + "\n";
}

}  // namespace

json BridgeEndpoint::report(json const& params) {
    HostInfo const info = hostInfo();
    diag::Logger const* logger = engine.logger();
    bool const prepared = engine.isPrepared();
    // The process spec is read only when the engine is prepared; otherwise the report shows 0 Hz
    // and blocks up to 0.
    double const rate = prepared ? engine.processSpec().sampleRate : 0.0;
    std::uint64_t const blocks = prepared ? engine.processSpec().maxBlockFrames : 0;
    std::uint64_t const latency = engine.latencySamples();
    std::string const logFile = logger != nullptr ? logger->file().string() : std::string();

    std::string text = "Korvel diagnostics\n";
    text += "Version " + std::string(engineVersionString()) + ", protocol " +
            std::to_string(protocol::version) + "\n";
    text += "Host: " + info.host;
    if (!info.format.empty()) text += " (" + info.format + ")";
    text += "\n";
    text += "Log file: " + (logger != nullptr ? logFile : std::string("none")) + "\n";
    text += "\n[engine]\n";
    text += "Sample rate: " + fixed(rate, 0) + " Hz, blocks up to " + std::to_string(blocks) + "\n";
    text += "Latency: " + protocol::latencyText(latency, rate) + "\n";
    CallbackStats& stats = engine.callbackStats();
    text += "Callbacks: " + std::to_string(stats.callbacks()) + ", overruns " +
            std::to_string(stats.overruns()) + ", late " + std::to_string(stats.lateCallbacks()) + "\n";
    text += "Rebuilds: " + std::to_string(engine.rebuilds()) + "\n";
    json const& session = engine.session().root();
    auto const tracks = session.find("tracks");
    if (tracks != session.end() && tracks->is_array())
        for (json const& track : *tracks) trackLines(text, track, engine);
    if (params.is_object()) {
        auto const sections = params.find("sections");
        if (sections != params.end() && sections->is_object()) {
            for (auto const& [name, content] : sections->items()) {
                text += "\n[" + name + "]\n";
                // A string goes in as it is, since dump would quote it and escape its line breaks.
                // Other values become indented JSON; the replace handler keeps dump from throwing
                // on bytes that are not UTF-8.
                text += content.is_string() ? content.get<std::string>()
                                            : content.dump(2, ' ', false, json::error_handler_t::replace);
                text += "\n";
            }
        }
    }
    text += "\n[log]\n";
    if (logger == nullptr) {
        text += "(no log in this host)\n";
    } else {
        for (std::string const& line : logger->recent(reportLogLines)) text += line + "\n";
    }
    // Track names, sections and paths may hold any bytes; the report is UTF-8 text.
    return answer(json::object({{"text", validUtf8(text)}, {"logFile", validUtf8(logFile)}}));
}

json BridgeEndpoint::logFromUi(json const& params) {
    if (!params.is_object()) return failure("'diagnostics.log' needs a 'message'");
    auto const message = params.find("message");
    if (message == params.end() || !message->is_string())
        return failure("'diagnostics.log' needs a 'message'");
    // Level and category may be left out, but one that is not a text throws and is answered by
    // handle's catch.
    std::string const levelName = params.contains("level") ? params.at("level").get<std::string>() : "info";
    std::optional<diag::Level> const level = diag::levelFromName(levelName);
    if (!level) return failure("'level' is debug, info, warning or error");
    std::string const category = params.contains("category") ? params.at("category").get<std::string>() : "";
    // Category "mixer" logs as "ui:mixer"; a missing or empty one as plain "ui".
    std::string const source = category.empty() ? std::string("ui") : "ui:" + category;
    engine.log(*level, source, message->get_ref<std::string const&>());
    return answer(json::object());
}

}  // namespace kv
