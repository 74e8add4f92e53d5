// Every test of this executable runs with HOME and the XDG folders in a temporary folder
// (WebKit keeps its website data and caches there) and, when Xvfb is at hand, with a
// private X server of its own as the display, started before the first GLib call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "PrivateXvfb.h"
#include "DesktopTestHome.h"
#include "TempHome.h"
#include "WebViewHarness.h"

namespace {

class WebviewHomeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<kv::test::TempHome>();
        kv::test::keepDesktopLocal();
        server = std::make_unique<kv::test::PrivateXvfb>();
        if (!server->display().empty()) setenv("DISPLAY", server->display().c_str(), 1);
        kv::test::webViewDisplay() = server->display();
        kv::test::webViewDisplayProblem() = server->why();
    }
    void TearDown() override {
        server.reset();
        unsetenv("DISPLAY");
        home.reset();
    }

    std::unique_ptr<kv::test::TempHome> home;
    std::unique_ptr<kv::test::PrivateXvfb> server;
};

testing::Environment* const webviewHome = testing::AddGlobalTestEnvironment(new WebviewHomeEnvironment);

}  // namespace

#include "DesktopLeakSuppressions.h"
