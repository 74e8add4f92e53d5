#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kv/base/Json.h"
#include "kv/webview/WebHost.h"

namespace kv::test {

/// The display the environment's private X server gave (empty when there is none), and
/// why there is none.
std::string& webViewDisplay();
std::string& webViewDisplayProblem();

/// Runs the main loop until `done` holds, or 30 seconds pass (a failing test ends
/// rather than hangs); gives whether it holds.
bool spinUntil(std::function<bool()> const& done);
/// Runs the main loop for a while: time for something that must not happen to happen.
void spinFor(std::chrono::milliseconds duration);

/// One request the page made, as the host's callback saw it.
struct PageRequest {
    std::string name;
    json argument;
    webview::ReplyFunction reply;
};

/// A WebHost in an offscreen window, serving a page of the test's own files (path to
/// text) and recording what the page asks.
class PageUnderTest {
public:
    explicit PageUnderTest(std::map<std::string, std::string> files, bool answerAtOnce = true);
    ~PageUnderTest();
    PageUnderTest(PageUnderTest const&) = delete;
    PageUnderTest& operator=(PageUnderTest const&) = delete;

    webview::WebHost& host() { return *webHost; }
    /// The WebKitWebView.
    GtkWidget* view() const;

    std::vector<PageRequest> requests;
    std::vector<std::string> fetched;  ///< every path the view asked for, in order
    int loadedCount = 0;
    /// Called for each request after it is recorded (the default answers at once with
    /// {"ok": true, "value": argument} when `answerAtOnce`).
    std::function<void(PageRequest&)> onRequest;

    /// The names of the requests so far, in order.
    std::vector<std::string> names() const;
    /// A file of the page as the test gave it.
    std::string const& fileText(std::string const& path) const { return files.at(path); }
    /// The first request of that name, or null.
    PageRequest const* find(std::string const& name) const;

private:
    std::map<std::string, std::string> files;
    std::unique_ptr<webview::WebHost> webHost;
    GtkWidget* window = nullptr;
};

}  // namespace kv::test
