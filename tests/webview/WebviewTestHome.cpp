// Every test of this executable runs with HOME and the XDG folders in a temporary folder
// (WebKit keeps its website data and caches there) and, when Xvfb is at hand, with a
// private X server of its own as the display, started before the first GLib call.

#include <gtest/gtest.h>

#include <optional>

#include "DesktopHome.h"
#include "WebViewHarness.h"

namespace {

class WebviewHomeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        desktop.emplace();
        kv::test::webViewDisplay() = desktop->display().display();
        kv::test::webViewDisplayProblem() = desktop->display().why();
    }
    void TearDown() override { desktop.reset(); }

    std::optional<kv::test::DesktopHome> desktop;
};

testing::Environment* const webviewHome = testing::AddGlobalTestEnvironment(new WebviewHomeEnvironment);

}  // namespace

#include "DesktopLeakSuppressions.h"
