/*
 * Gives the page a script that carries its messages over HTTP: posts go out in batches, and
 * replies and events come back on one event stream.
 */
#include "PageShim.h"

#include "kv/webview/PageScripts.h"

namespace kv::pageserver {
namespace {

// Only one post is under way at a time, which keeps the messages in order; those that arrive
// meanwhile leave together in the next batch. `__kv_post` appears only once the stream is open, so
// a reply has somewhere to go.
constexpr std::string_view shimSource = R"JS((function () {
  var page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var waiting = [];
  var sending = false;
  function send() {
    if (sending || waiting.length === 0) return;
    sending = true;
    var body = "[" + waiting.slice(0, MOST).join(",") + "]";
    waiting = waiting.slice(MOST);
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
    std::string shim(shimSource);
    std::string_view const most = "MOST";
    // Fills in the limit the server also checks, so a full batch is not refused. With a limit of
    // 50, "slice(MOST)" becomes "slice(50)".
    for (std::size_t at = shim.find(most); at != std::string::npos; at = shim.find(most, at))
        shim.replace(at, most.size(), std::to_string(maxPostMessages));
    return webview::withScript(html, std::string(webview::hostScript()).append("\n").append(shim));
}

}  // namespace kv::pageserver
