/*
 * Posts one JSON message through the caller's transport and turns the outcome into text for the
 * user. An empty result means the server accepted the message; otherwise the result is a sentence
 * to show. The first obstacle met decides that sentence: no server, no transport, a transport
 * error, then the server's own answer.
 */
#include "kv/host/Feedback.h"

#include <cstdint>
#include <string>

#include "kv/base/Json.h"

#ifndef KV_FEEDBACK_SERVER
#define KV_FEEDBACK_SERVER ""
#endif

namespace kv::host {

std::string_view const feedbackServer = KV_FEEDBACK_SERVER;

namespace {

/// Enough for any answer the server gives to a message.
constexpr std::uint64_t feedbackAnswerBytes = 64 * 1024;

}  // namespace

std::string sendFeedbackReport(json const& message, feed::Transport const& transport,
                               std::string_view server) {
    if (server.empty()) return std::string(noFeedbackServer);
    if (!transport) return "Korvel could not reach its server. Check the internet connection and try again.";
    feed::Request request;
    request.url = std::string(server) + "/v1/feedback";
    request.maxBytes = feedbackAnswerBytes;
    request.followRedirects = false;
    // Invalid UTF-8 in the message is replaced, because a strict dump would throw.
    request.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    feed::Response const response = transport(request);
    if (!response.error.empty())
        return "Korvel could not reach its server. Check the internet connection and try again.";
    auto const* bytes = reinterpret_cast<char const*>(response.body.data());
    // Parsing without exceptions turns a malformed or empty body into a discarded value, which is
    // no object and so ends at the general sentence below.
    json const answer = json::parse(bytes, bytes + response.body.size(), nullptr, false);
    if (answer.is_object()) {
        auto const ok = answer.find("ok");
        if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return {};
        auto const error = answer.find("error");
        if (error != answer.end() && error->is_string() && !error->get_ref<std::string const&>().empty())
            return error->get<std::string>();
    }
    return "The server did not take the message. Try again in a while.";
}

}  // namespace kv::host
