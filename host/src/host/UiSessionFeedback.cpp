/*
 * Sends the user's feedback to a server and builds the facts about the host that go with a
 * diagnostics report. The message, with its optional report, is put together in the calling
 * thread; a worker then only sends it, using copies and shared objects instead of the session. The
 * result is posted back to the main thread, where the reply is given only if the session still
 * exists. Refusals found before sending are answered at once, without a worker.
 */
#include <string>
#include <utility>

#include "kv/base/EngineVersion.h"
#include "kv/host/Feedback.h"
#include "kv/host/UiSession.h"
#include "kv/platform/FileDialog.h"
#include "kv/platform/Folders.h"
#include "kv/platform/SystemFacts.h"
#include "kv/protocol/Reply.h"

namespace kv::host {

namespace {

json feedbackFailure(std::string text) {
    return protocol::failure(std::move(text));
}

/// The member's text, or empty text when it is missing or not a text.
std::string textMember(json const& object, char const* name) {
    if (!object.is_object()) return {};
    auto const it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the file name is kept, without the folders that lead to it.
std::string executableName() {
    return platform::hostApplication().filename().string();
}

}  // namespace

// A testing override wins whenever it is set, even to empty text. An empty address means feedback
// is off: sendFeedback refuses, and hostInfo reports the capability as false.
std::string UiSession::feedbackAddress() const {
    return options.testing.feedbackServer.value_or(std::string(feedbackServer));
}

// A negative latency is reported as 0, since the cast to unsigned would turn -1 into a huge
// number.
json UiSession::hostSection() const {
    platform::SystemFacts const& facts = platform::systemFacts();
    return json{{"format", core.name},
                {"hostApplication", executableName()},
                {"os", facts.os},
                {"cpu", facts.cpu},
                {"cores", facts.cores},
                {"memoryMb", facts.memoryMb},
                {"sampleRate", core.rate},
                {"blockSize", static_cast<std::uint64_t>(core.maxFrames)},
                {"reportedLatencySamples",
                 static_cast<std::uint64_t>(core.reportedLatency < 0 ? 0 : core.reportedLatency)},
                {"startup", core.startup.report()}};
}

// Keeps the caller's other members and sections, but replaces a "sections" that is not an object.
// "host" overwrites a section of that name from the caller; the diagnosticsSections hook runs
// last, so it sees and can change the sections gathered so far.
json UiSession::withHostSections(json argument) const {
    json result = argument.is_object() ? std::move(argument) : json::object();
    auto const sections = result.find("sections");
    if (sections == result.end() || !sections->is_object()) result["sections"] = json::object();
    json& hostSections = result["sections"];
    hostSections["host"] = hostSection();
    if (options.diagnosticsSections) options.diagnosticsSections(hostSections);
    return result;
}

void UiSession::sendFeedback(json const& argument, Reply reply) {
    std::string const server = feedbackAddress();
    if (server.empty()) {
        reply(feedbackFailure(std::string(noFeedbackServer)));
        return;
    }
    // A missing kind, or an argument that is not an object, reads as empty text and is refused
    // below.
    std::string const kind = textMember(argument, "kind");
    if (kind != "bug" && kind != "idea" && kind != "other") {
        reply(feedbackFailure("'kind' must be 'bug', 'idea' or 'other'"));
        return;
    }
    json message{{"kind", kind},
                 {"text", textMember(argument, "text")},
                 {"version", std::string(engineVersionString())},
                 {"system", platform::systemFacts().os + " \u00b7 " + core.name + " in " + executableName()}};
    // The member is left out when there is no address, instead of being sent empty.
    if (std::string email = textMember(argument, "email"); !email.empty())
        message["email"] = std::move(email);
    // The report is made only when "report" is the boolean true; a text or number does not count.
    auto const wantsReport = argument.is_object() ? argument.find("report") : argument.end();
    if (argument.is_object() && wantsReport != argument.end() && wantsReport->is_boolean() &&
        wantsReport->get<bool>()) {
        json request = json::object();
        auto const sections = argument.find("sections");
        // Only the sections are passed on, so the feedback's own text and email do not reach the
        // report request.
        if (sections != argument.end() && sections->is_object()) request["sections"] = *sections;
        json const envelope = bridge.handle("diagnostics.report", withHostSections(std::move(request)));
        // A report that fails does not stop the feedback: the message goes out without the member.
        auto const ok = envelope.find("ok");
        if (ok != envelope.end() && ok->is_boolean() && ok->get<bool>()) {
            auto const value = envelope.find("value");
            message["report"] = value != envelope.end() ? textMember(*value, "text") : std::string();
        }
    }
    // The worker holds the shared state weakly, so feedback still under way does not keep a closed
    // session's state alive.
    std::weak_ptr<Shared> weak = shared;
    startWorker([weak, transport = shared->transport, message = std::move(message), reply = std::move(reply),
                 server](std::shared_ptr<std::atomic<bool>> finished) mutable {
        std::string error = sendFeedbackReport(message, transport, server);
        platform::postToMain([weak, finished, error = std::move(error), reply = std::move(reply)] {
            auto const state = weak.lock();
            if (!state || !state->owner) return;
            // Set here and not at the end of the send, so startWorker and the destructor join only
            // a worker whose result has arrived and which has nothing left but to return.
            finished->store(true);
            reply(error.empty() ? protocol::answer(json::object()) : feedbackFailure(error));
        });
    });
}

}  // namespace kv::host
