/*
 * Gives the web view tests a main loop they can step and a page that records what it does. The
 * page's constructor wires a web host's callbacks to its own lists, so that files are served from
 * a map and requests are kept and passed on. Tests then spin the loop until a recorded fact holds.
 * The display strings are shared by the whole executable: the environment writes them before the
 * tests, and the fixtures read them to decide whether to skip.
 */
#include "WebViewHarness.h"

#include <gtest/gtest.h>

namespace kv::test {

std::string& webViewDisplay() {
    static std::string display;
    return display;
}

std::string& webViewDisplayProblem() {
    static std::string problem;
    return problem;
}

namespace {

gboolean keepWaking(gpointer) {
    // Returning this keeps the timer alive, as it must fire again and again during one wait.
    return G_SOURCE_CONTINUE;
}

std::string mimeTypeOfTestFile(std::string const& path) {
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".html") || path == "/") return "text/html; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace

bool spinUntil(std::function<bool()> const& done) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop step below blocks until some source is ready. Without this timer an idle loop would
    // never come back to look at the condition or the deadline.
    guint const waker = g_timeout_add(5, keepWaking, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(waker);
    // Asked once more, so a condition met by the last step counts even if the deadline has passed.
    // The condition must therefore bear being called repeatedly.
    return done();
}

void spinFor(std::chrono::milliseconds duration) {
    auto const end = std::chrono::steady_clock::now() + duration;
    // Built on the wait above, so it also ends after 30 seconds at most.
    spinUntil([&] { return std::chrono::steady_clock::now() >= end; });
}

PageUnderTest::PageUnderTest(std::map<std::string, std::string> pageFiles, bool answerAtOnce)
    : files(std::move(pageFiles)) {
    if (answerAtOnce)
        onRequest = [](PageRequest& request) {
            request.reply(json{{"ok", true}, {"value", request.argument}});
        };
    webview::WebHostOptions options;
    options.fetch = [this](std::string_view path) -> std::optional<webview::Resource> {
        // The path is recorded as asked, before "/" is turned into "/index.html" and before it is
        // known whether the file exists.
        fetched.emplace_back(path);
        std::string const key = path == "/" ? "/index.html" : std::string(path);
        auto const found = files.find(key);
        if (found == files.end()) return std::nullopt;
        return webview::Resource{{found->second.begin(), found->second.end()}, mimeTypeOfTestFile(key)};
    };
    options.request = [this](std::string_view name, json const& argument, webview::ReplyFunction reply) {
        // Recorded first, so the handler gets the stored request. Its reference holds only until
        // another request is added.
        requests.push_back({std::string(name), argument, std::move(reply)});
        if (onRequest) onRequest(requests.back());
    };
    options.loaded = [this] { ++loadedCount; };
    webHost = std::make_unique<webview::WebHost>(std::move(options));
    // Without a working host there is no view to show; the window stays null and the destructor
    // skips it.
    if (!webHost->ok()) return;
    window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webHost->nativeView()));
    gtk_widget_show_all(window);
}

PageUnderTest::~PageUnderTest() {
    // The host goes first, while the lists its callbacks write to and the window around its view
    // still exist.
    webHost.reset();
    if (window != nullptr) gtk_widget_destroy(window);
}

GtkWidget* PageUnderTest::view() const {
    return GTK_WIDGET(webHost->nativeView());
}

std::vector<std::string> PageUnderTest::names() const {
    std::vector<std::string> result;
    for (PageRequest const& request : requests) result.push_back(request.name);
    return result;
}

// The pointer leads into the list of requests, so it must not be kept while the main loop runs.
PageRequest const* PageUnderTest::find(std::string const& name) const {
    for (PageRequest const& request : requests)
        if (request.name == name) return &request;
    return nullptr;
}

}  // namespace kv::test
