#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv/base/JsonFwd.h"
#include "kv/webview/Resource.h"

/// The web view that shows the page, and the only channel between that page and the
/// host: the page posts JSON texts through `__kv_post`, the host answers and sends
/// events by evaluating one-line scripts. WebKitGTK; main thread only.
namespace kv::webview {

/// Delivers one reply value to the page; main thread.
using ReplyFunction = std::function<void(json const& value)>;

struct WebHostOptions {
    /// The resource for a raw (still percent-encoded) path of our scheme, e.g.
    /// "/assets/app-1a2b.js"; nothing answers "not found".
    std::function<std::optional<Resource>(std::string_view path)> fetch;
    /// One request of the page; the reply may be called at once or later, on the main
    /// thread.
    std::function<void(std::string_view name, json const& argument, ReplyFunction reply)> request;
    /// The page reported that it has loaded (once per page load).
    std::function<void()> loaded;
    /// An address to open at once; empty for none (with `fetch` the home address opens).
    std::string url;
    /// Turns on the web view's developer features.
    bool debug = false;
};

class WebHost {
public:
    /// Construction does not fail: without a display or a web view `ok` is false.
    explicit WebHost(WebHostOptions options);
    ~WebHost();
    WebHost(WebHost const&) = delete;
    WebHost& operator=(WebHost const&) = delete;

    /// Whether the web view exists (GTK could open its display).
    bool ok() const;
    /// The WebKitWebView (a GtkWidget) to put into a window; null without one. The host
    /// keeps its own reference and destroys the view when it ends.
    void* nativeView() const;
    /// Delivers an event to the page; lost when the page has no bridge object yet.
    void emit(std::string_view event, json const& payload);

    /// The state every late callback reaches through a weak pointer.
    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

}  // namespace kv::webview
