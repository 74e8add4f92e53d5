// Every test of this executable runs with HOME and the XDG folders in a temporary folder
// and, when Xvfb is at hand, with a private X server of its own as the display, started
// before the first GLib call and stopped by its process id.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "PrivateXvfb.h"
#include "DesktopTestHome.h"
#include "TempHome.h"
#include "UiSessionHarness.h"

namespace {

class UiSessionHomeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<kv::test::TempHome>();
        kv::test::keepDesktopLocal();
        server = std::make_unique<kv::test::PrivateXvfb>();
        if (!server->display().empty()) setenv("DISPLAY", server->display().c_str(), 1);
        kv::test::sessionDisplay() = server->display();
    }
    void TearDown() override {
        server.reset();
        unsetenv("DISPLAY");
        home.reset();
    }

    std::unique_ptr<kv::test::TempHome> home;
    std::unique_ptr<kv::test::PrivateXvfb> server;
};

testing::Environment* const uiSessionHome = testing::AddGlobalTestEnvironment(new UiSessionHomeEnvironment);

}  // namespace

#include "DesktopLeakSuppressions.h"
