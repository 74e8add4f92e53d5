#include "PageShim.h"

#include "kv/webview/PageScripts.h"

namespace kv::pageserver {
namespace {

constexpr std::string_view shimSource = R"JS((function () {
  var page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var waiting = [];
  var sending = false;
  function send() {
    if (sending || waiting.length === 0) return;
    sending = true;
    var body = "[" + waiting.join(",") + "]";
    waiting = [];
    fetch("/kv/post?page=" + page, { method: "POST", body: body })
      .catch(function () {})
      .then(function () { sending = false; send(); });
  }
  var events = new EventSource("/kv/events?page=" + page);
  events.onmessage = function (event) {
    if (window.__KV__) window.__KV__.receive(JSON.parse(event.data));
  };
  events.onopen = function () {
    window.__kv_post = function (text) { waiting.push(text); send(); };
  };
})();)JS";

}  // namespace

std::string pageWithShim(std::string_view html) {
    return webview::withScript(html, std::string(webview::hostScript()).append("\n").append(shimSource));
}

}  // namespace kv::pageserver
