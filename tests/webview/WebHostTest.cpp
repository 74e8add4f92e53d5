/*
 * Runs small pages written as strings in a real web view and checks the bridge between page and
 * host from both ends. A page calls window.__KV__.request, the harness records the call, and the
 * test looks at the recorded names, arguments and fetched paths; replies and emitted events travel
 * the other way. All of it moves through the GLib main loop, so a test first spins until what it
 * expects has arrived, and spins a little longer where it must show that nothing more comes. Each
 * test makes its own page, so no bridge state is shared.
 */
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "LoopbackServer.h"
#include "WebViewHarness.h"
#include "kv/webview/PageScripts.h"
#include "kv/webview/WebHost.h"

using namespace std::chrono_literals;
using kv::json;
using kv::test::PageRequest;
using kv::test::PageUnderTest;
using kv::test::spinFor;
using kv::test::spinUntil;

namespace {

/// A page whose head loads one classic script and whose body is empty.
std::map<std::string, std::string> pageWithScript(std::string script, std::string extra = {}) {
    // The script runs while the head is still being read, before there is a body, so a script that
    // needs the body must wait for DOMContentLoaded. The upper-case HEAD with an attribute is a
    // harder case for the code that writes the bridge script in after that tag.
    return {{"/index.html",
             "<!doctype html><html><HEAD lang=\"en\"><meta charset=\"utf-8\">"
             "<script src=\"./assets/test.js\"></script></HEAD><body>" +
                 extra + "</body></html>"},
            {"/assets/test.js", std::move(script)}};
}

class WebView : public testing::Test {
protected:
    void SetUp() override {
        if (kv::test::webViewDisplay().empty())
            GTEST_SKIP() << "no X server for the web view: " << kv::test::webViewDisplayProblem();
    }
};

}  // namespace

TEST_F(WebView, ModulesLoadFromOurSchemeWithRawPaths) {
    PageUnderTest page({
        {"/index.html",
         "<!doctype html><html><head><script type=\"module\" src=\"./assets/main-1a.js\"></script>"
         "</head><body></body></html>"},
        {"/assets/main-1a.js",
         "import { word } from './word-2b.js';\n"
         "fetch('./content/dark%20wood%C3%A9.png?v=1#top').catch(() => {});\n"
         "window.__KV__.request('module', { word, paste: document.execCommand('paste') });\n"},
        {"/assets/word-2b.js", "export const word = 'imported';\n"},
    });
    ASSERT_TRUE(page.host().ok());
    // The module's request and its fetch of the picture reach the host separately, so the wait
    // covers both.
    ASSERT_TRUE(spinUntil([&] { return page.find("module") != nullptr && page.fetched.size() >= 4; }));
    EXPECT_EQ(page.find("module")->argument, (json{{"word", "imported"}, {"paste", false}}));
    // The host sees paths with their escapes as written, "%20" and "%C3%A9" included, but without
    // "?v=1#top". The page itself is asked for as "/".
    EXPECT_EQ(page.fetched, (std::vector<std::string>{"/", "/assets/main-1a.js", "/assets/word-2b.js",
                                                      "/content/dark%20wood%C3%A9.png"}));
}

TEST_F(WebView, OnlyThePageItselfGetsTheBridgeScriptWrittenIn) {
    // The first round of fetches collects the statuses and the second the texts, and both come
    // back in a single request. "./missing.html" is not among the files, so its fetch gives
    // nothing and the page sees 404.
    auto files = pageWithScript(
        "Promise.all(['./index.html', './other.html', './missing.html'].map(function (path) {\n"
        "  return fetch(path).then(function (r) { return r.status; });\n"
        "})).then(function (statuses) {\n"
        "  return Promise.all([fetch('./index.html').then(function (r) { return r.text(); }),\n"
        "                      fetch('./other.html').then(function (r) { return r.text(); })])\n"
        "    .then(function (texts) { window.__KV__.request('pages', { statuses: statuses, texts: texts }); "
        "});\n"
        "});\n");
    files["/other.html"] = "<html><head></head><body>other</body></html>";
    PageUnderTest page(std::move(files));
    ASSERT_TRUE(page.host().ok());
    ASSERT_TRUE(spinUntil([&] { return page.find("pages") != nullptr; }));
    json const& argument = page.find("pages")->argument;
    EXPECT_EQ(argument["statuses"], (json{200, 200, 404}));
    std::string const script = "<script>" + std::string(kv::webview::hostScript()) + "</script>";
    // This text came from fetching "./index.html" and not from loading "/", so the script is
    // written in for that path too.
    EXPECT_EQ(argument["texts"][0],
              kv::webview::withScript(page.fileText("/index.html"), kv::webview::hostScript()));
    // The check above uses the same function as the host would, so this one pins the place
    // independently: directly after the opening head tag, whatever its case and attributes.
    EXPECT_NE(argument["texts"][0].get<std::string>().find("<HEAD lang=\"en\">" + script), std::string::npos);
    // This file has a head as well, and still arrives unchanged.
    EXPECT_EQ(argument["texts"][1], "<html><head></head><body>other</body></html>");
}

TEST_F(WebView, TwoRequestsPostedBeforeThePostFunctionExistsArriveInOrder) {
    // The page takes the post function away, makes two requests, and puts it back 50 ms later.
    // Both requests must be kept in the meantime and sent in the order they were made.
    PageUnderTest page(
        pageWithScript("var binding = window.__kv_post;\n"
                       "window.__kv_post = undefined;\n"
                       "window.__KV__.request('first', 1);\n"
                       "window.__KV__.request('second');\n"
                       "setTimeout(function () { window.__kv_post = binding; }, 50);\n"));
    ASSERT_TRUE(page.host().ok());
    ASSERT_TRUE(spinUntil([&] { return page.requests.size() >= 2 && page.loadedCount == 1; }));
    EXPECT_EQ(page.names(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(page.requests[0].argument, 1);
    // A request made without an argument arrives as null.
    EXPECT_EQ(page.requests[1].argument, nullptr);
}

TEST_F(WebView, RepliesAndEventsArrive) {
    // The page gets no automatic answers, so the test decides when each reply is sent. The first
    // "ping" listener removes itself while the event is being handed out, which must not make the
    // second listener miss that event.
    PageUnderTest page(
        pageWithScript(
            "var off = window.__KV__.on('ping', function () { off(); window.__KV__.request('once'); });\n"
            "window.__KV__.on('ping', function (p) { window.__KV__.request('pinged', p); });\n"
            "window.__KV__.request('echo', { text: '\u00e9' }).then(function (envelope) {\n"
            "  window.__KV__.request('replied', envelope);\n"
            "});\n"),
        false);
    ASSERT_TRUE(page.host().ok());
    ASSERT_TRUE(spinUntil([&] { return page.find("echo") != nullptr && page.loadedCount == 1; }));
    // Copied, because the loop runs again below and a newly recorded request may move the list
    // that the pointer leads into.
    kv::webview::ReplyFunction const echo = page.find("echo")->reply;
    echo(json{{"ok", true}, {"value", page.find("echo")->argument}});
    ASSERT_TRUE(spinUntil([&] { return page.find("replied") != nullptr; }));
    // The accented letter goes to the host as an argument and back as a reply, and must survive
    // both ways.
    EXPECT_EQ(page.find("replied")->argument, (json{{"ok", true}, {"value", {{"text", "é"}}}}));
    // A second reply to the same id finds nothing waiting.
    echo(json{{"ok", false}, {"error", "late"}});
    page.host().emit("ping", json{{"n", 1}});
    page.host().emit("ping", json{{"n", 2}});
    ASSERT_TRUE(spinUntil([&] { return page.names().size() >= 5; }));
    spinFor(100ms);
    // The first event gives "once" and "pinged", the second only "pinged", as the first listener
    // is gone. With "echo" and "replied" that makes five; a "replied" caused by the late reply
    // would be a sixth.
    EXPECT_EQ(page.names(), (std::vector<std::string>{"echo", "replied", "once", "pinged", "pinged"}));
    EXPECT_EQ(page.requests[3].argument, (json{{"n", 1}}));
    EXPECT_EQ(page.requests[4].argument, (json{{"n", 2}}));
}

TEST_F(WebView, AReloadGetsAFreshBridge) {
    PageUnderTest page(pageWithScript("window.__KV__.request('hello').then(function (envelope) {\n"
                                      "  window.__KV__.request('answered', envelope);\n"
                                      "});\n"),
                       false);
    ASSERT_TRUE(page.host().ok());
    ASSERT_TRUE(spinUntil([&] { return page.requests.size() == 1 && page.loadedCount == 1; }));
    // Kept across the reload, so that a reply meant for the old document can be sent after the new
    // one is up.
    kv::webview::ReplyFunction const first = page.requests[0].reply;
    webkit_web_view_reload(WEBKIT_WEB_VIEW(page.view()));
    // The new document must have made its own request and finished loading before anything is
    // answered.
    ASSERT_TRUE(spinUntil([&] { return page.requests.size() == 2 && page.loadedCount == 2; }));
    EXPECT_EQ(page.names(), (std::vector<std::string>{"hello", "hello"}));
    // The new document's request is answered first. Only then does the old reply find no request
    // waiting under its id; sent earlier, it might have been taken for this one.
    page.requests[1].reply(json{{"document", 2}});
    ASSERT_TRUE(spinUntil([&] { return page.find("answered") != nullptr; }));
    // The old document's reply reaches the new one, which no longer waits for its id.
    first(json{{"document", 1}});
    // No listener is registered for this event, so it must pass without effect.
    page.host().emit("nothing", nullptr);
    spinFor(200ms);
    EXPECT_EQ(page.names(), (std::vector<std::string>{"hello", "hello", "answered"}));
    EXPECT_EQ(page.find("answered")->argument, (json{{"document", 2}}));
}

TEST_F(WebView, ARemotePageIsNeverLoadedNorHeard) {
    // What a remote page would do with the bridge, had it been let in.
    kv::test::CannedAnswer remotePage;
    // The remote page tries each way to the bridge that it could know of, and every attempt uses
    // the name "remote", so one that got through would show in the recorded names.
    remotePage.headers.emplace_back("Content-Type", "text/html");
    remotePage.body =
        "<!doctype html><html><head><script>"
        "try { window.__kv_post('{\"id\":1,\"name\":\"remote\"}'); } catch (e) {}"
        "try { window.webkit.messageHandlers.korvelPost.postMessage('{\"id\":2,\"name\":\"remote\"}'); } "
        "catch (e) {}"
        "try { window.__KV__.request('remote'); } catch (e) {}"
        "try { parent.__KV__.request('remote'); } catch (e) {}"
        "</script></head><body>remote</body></html>";
    kv::test::LoopbackServer remote;
    remote.answerOthers(remotePage);
    std::string const target = remote.url("/");
    // The page reaches for the server in six ways: a frame in its markup, a frame added by script,
    // a picture, a fetch, a new window, and at last a navigation of itself. The navigation waits
    // for the reply to "attempted", so the others have been started by then.
    PageUnderTest page(
        pageWithScript("document.addEventListener('DOMContentLoaded', function () {\n"
                       "  var frame = document.createElement('iframe');\n"
                       "  frame.src = '" +
                           target +
                           "frame';\n"
                           "  document.body.appendChild(frame);\n"
                           "  var image = new Image(); image.src = '" +
                           target +
                           "image';\n"
                           "  fetch('" +
                           target +
                           "fetch').catch(function () {});\n"
                           "  window.open('" +
                           target +
                           "window');\n"
                           "  window.__KV__.request('attempted').then(function () {\n"
                           "    location.href = '" +
                           target +
                           "navigate';\n"
                           "    setTimeout(function () { window.__KV__.request('stayed'); }, 300);\n"
                           "  });\n"
                           "});\n",
                       "<iframe src=\"" + target + "static\"></iframe>"));
    ASSERT_TRUE(page.host().ok());
    // The timer behind "stayed" is set after the navigation is asked for and would be lost with
    // its document, so its arrival shows that the page was not replaced.
    ASSERT_TRUE(spinUntil([&] { return page.find("stayed") != nullptr; }));
    spinFor(500ms);
    EXPECT_EQ(page.names(), (std::vector<std::string>{"attempted", "stayed"}));
    // No connection at all, which is stricter than no request: the server was not even contacted.
    EXPECT_EQ(remote.connectionCount(), 0u);
    EXPECT_STREQ(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(page.view())), "korvel://app/");

    // The server itself answers whoever does connect.
    GSocketClient* client = g_socket_client_new();
    // A count of zero proves little unless the server can count, so one plain connection is made
    // and must raise it to one. Port 80 is the default used when the address names none.
    GSocketConnection* connection =
        g_socket_client_connect_to_uri(client, target.c_str(), 80, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    // The 18 bytes are "GET / HTTP/1.0" and two line ends. The output stream belongs to the
    // connection and is not released separately.
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                              "GET / HTTP/1.0\r\n\r\n", 18, nullptr, nullptr, nullptr);
    EXPECT_TRUE(spinUntil([&] { return remote.connectionCount() == 1; }));
    g_object_unref(connection);
    g_object_unref(client);
}

TEST_F(WebView, WithoutAFetchNothingIsServedAndEventsGoNowhere) {
    kv::webview::WebHostOptions options;
    // None of the callbacks is set, so the host must cope with empty functions.
    kv::webview::WebHost host(std::move(options));
    ASSERT_TRUE(host.ok());
    ASSERT_NE(host.nativeView(), nullptr);
    host.emit("engine.hello", json{{"x", 1}});
    // Lets the host's load and the event run their course. There is no check after this: the test
    // is that it gets here.
    spinFor(50ms);
}
