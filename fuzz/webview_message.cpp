// Links: host
// Texts the page posts through `__kv_post`: any bytes are read without throwing, a
// request always has a positive id and a name, one refused for an outsized preset
// carries nothing of it and one taken holds no preset past the limits, and its reply
// script is one line of ASCII that carries the argument back unchanged.

#include <cstdlib>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/preset/Preset.h"
#include "kv/webview/PageScripts.h"
#include "kv/webview/PostedMessage.h"

namespace {

bool isOneAsciiLine(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 128 || c == '\n' || c == '\r') return false;
    return true;
}

}  // namespace

KV_FUZZ_TARGET(webview_message) {
    kv::webview::PostedMessage const message = kv::webview::readPostedMessage(kv::fuzz::textOf(data, size));
    if (message.kind != kv::webview::PostedMessage::Kind::request) return 0;
    if (message.id <= 0 || message.name.empty()) std::abort();
    // A request refused while it was read carries no argument, and one taken carries no
    // preset past the limits.
    static std::vector<kv::JsonCountLimit> const limits = kv::preset::countLimits();
    if (!message.refusal.empty() && !message.argument.is_null()) std::abort();
    if (message.argument.is_object() && message.argument.contains("preset") &&
        kv::countProblem(message.argument["preset"], limits))
        std::abort();
    std::string const script = kv::webview::replyScript(message.id, message.argument);
    if (!isOneAsciiLine(script)) std::abort();
    std::string_view const prefix = "window.__KV__&&window.__KV__.receive(";
    if (!script.starts_with(prefix) || !script.ends_with(");")) std::abort();
    std::string_view const body(script.data() + prefix.size(), script.size() - prefix.size() - 2);
    auto const reply = kv::parseJson(body, kv::maxJsonDepth + 1);
    if (!reply || reply->at("id") != message.id || reply->at("value") != message.argument) std::abort();
    return 0;
}
