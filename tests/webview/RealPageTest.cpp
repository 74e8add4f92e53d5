/*
 * Loads the page compiled into the program in a real web view and answers its requests from a real
 * engine. The page asks for its files from a map made of the embedded table; its requests go
 * through the harness to the bridge endpoint, and the endpoint's events go back through the web
 * host. Nothing moves until the test spins the main loop, so each check follows a wait.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "TempFolder.h"
#include "WebViewHarness.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/webview/EmbeddedFiles.h"

using namespace std::chrono_literals;
using kv::json;
using kv::test::PageRequest;
using kv::test::PageUnderTest;

namespace {

/// The page as the program carries it: every row of the embedded table.
std::map<std::string, std::string> builtPage() {
    std::map<std::string, std::string> files;
    // The harness looks files up by a path with a leading slash, so a row "index.html" becomes
    // "/index.html", which is also what it serves for "/".
    for (auto const& file : kv::webui::embeddedFiles())
        files.emplace("/" + std::string(file.path), std::string(file.data));
    return files;
}

class RealPage : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no web view is made without a
        // display.
        if (kv::test::webViewDisplay().empty())
            GTEST_SKIP() << "no X server for the web view: " << kv::test::webViewDisplayProblem();
        if (!kv::webui::findEmbeddedFile("index.html")) GTEST_SKIP() << "the program carries no page";
    }
};

}  // namespace

// The built page in WebKitGTK with a real bridge endpoint behind it: it connects before
// anything else, draws, and reports its start once per load at a frame after it is ready.
TEST_F(RealPage, StartsInWebKitAndReportsItsStartOnce) {
    kv::test::TempFolder folder;
    kv::EngineOptions options;
    options.locations.userLibrary = folder / "user";
    kv::Engine engine(kv::ModuleRegistry::withBuiltIns(), std::move(options));
    // Declared before the endpoint because the endpoint's event callback captures it by reference;
    // it stays null until the page is made, and events before that are dropped.
    std::unique_ptr<PageUnderTest> page;
    kv::BridgeEndpoint endpoint(
        engine,
        [] {
            kv::HostInfo info;
            info.host = "standalone";
            info.format = "Standalone";
            return info;
        },
        [&page](std::string_view event, json const& payload) {
            if (page) page->host().emit(event, payload);
        });
    page = std::make_unique<PageUnderTest>(builtPage(), false);
    ASSERT_TRUE(page->host().ok());
    // The page was made with no default answer, so this handler must be in place before the main
    // loop first runs here. The start report is answered by the test itself and the rest by the
    // endpoint.
    page->onRequest = [&endpoint](PageRequest& request) {
        request.reply(request.name == "app.startup" ? json{{"ok", true}, {"value", json::object()}}
                                                    : endpoint.handle(request.name, request.argument));
    };

    ASSERT_TRUE(kv::test::spinUntil([&] { return page->find("app.startup") != nullptr; }))
        << "requests: " << json(page->names()).dump();
    EXPECT_EQ(page->names().front(), "engine.connect");
    EXPECT_TRUE(endpoint.isConnected());
    // This refers into the list of requests, which may move when another request is recorded, so
    // it is not used once the loop runs again.
    json const& startup = page->find("app.startup")->argument;
    ASSERT_TRUE(startup["firstPaint"].is_number()) << startup.dump();
    ASSERT_TRUE(startup["interactive"].is_number()) << startup.dump();
    EXPECT_GT(startup["interactive"].get<double>(), 0.0);
    EXPECT_LE(startup["firstPaint"].get<double>(), startup["interactive"].get<double>());
    EXPECT_EQ(page->loadedCount, 1);

    // Time for a second report or a second connect to show up before the counts are taken.
    kv::test::spinFor(300ms);
    auto const names = page->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "app.startup"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "engine.connect"), 1);
}
