#include "kv/webview/PageScripts.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "kv/base/Json.h"

namespace kv::webview {
namespace {

// The bridge as the page sees it. Requests wait in a queue until `__kv_post` exists,
// so texts posted before the binding is defined still arrive, and in order.
constexpr std::string_view bridgeSource = R"JS((function () {
  if (window.__KV__) return;
  var waiting = new Map();
  var listeners = new Map();
  var queue = [];
  var nextId = 1;
  function flush() {
    if (typeof window.__kv_post !== "function") { setTimeout(flush, 10); return; }
    while (queue.length > 0) window.__kv_post(queue.shift());
  }
  function post(message) {
    queue.push(JSON.stringify(message));
    if (queue.length === 1) flush();
  }
  window.__KV__ = Object.freeze({
    request: function (name, argument) {
      var id = nextId++;
      return new Promise(function (resolve) {
        waiting.set(id, resolve);
        post({ id: id, name: name, argument: argument === undefined ? null : argument });
      });
    },
    on: function (event, listener) {
      var set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(listener);
      return function () { set.delete(listener); };
    },
    receive: function (message) {
      if (typeof message.id === "number") {
        var resolve = waiting.get(message.id);
        waiting.delete(message.id);
        if (resolve) resolve(message.value);
        return;
      }
      var set = listeners.get(message.event);
      if (set) Array.from(set).forEach(function (listener) { listener(message.payload); });
    }
  });
  function loaded() { post({ loaded: true }); }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", loaded, { once: true });
  else loaded();
})();)JS";

/// Compact, ASCII only (so the script survives any transport), invalid UTF-8 replaced.
std::string scriptJson(json const& object) {
    return object.dump(-1, ' ', true, json::error_handler_t::replace);
}

/// The call with the object of `key` (the JSON text of its value) and `member`, written
/// straight from the parts: the object's JSON text is the same, without a copy of the value
/// (a telemetry frame on every tick). The keys are given in the order the JSON library sorts them.
std::string receiveCall(std::string_view key, std::string const& keyText, std::string_view member,
                        json const& value) {
    std::string script = "window.__KV__&&window.__KV__.receive({\"";
    script.append(key).append("\":").append(keyText).append(",\"").append(member).append("\":");
    script.append(scriptJson(value)).append("});");
    return script;
}

}  // namespace

std::string_view hostScript() {
    return bridgeSource;
}

std::string withScript(std::string_view html, std::string_view script) {
    std::string const element = std::string("<script>").append(script) + "</script>";
    std::string result(html);
    std::size_t at = 0;
    if (html.size() >= 5) {
        std::string lower(html);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::size_t const head = lower.find("<head");
        if (head != std::string::npos) {
            std::size_t const close = lower.find('>', head);
            if (close != std::string::npos) at = close + 1;
        }
    }
    result.insert(at, element);
    return result;
}

std::string replyScript(long long id, json const& value) {
    return receiveCall("id", std::to_string(id), "value", value);
}

std::string eventScript(std::string_view event, json const& payload) {
    return receiveCall("event", scriptJson(json(std::string(event))), "payload", payload);
}

}  // namespace kv::webview
