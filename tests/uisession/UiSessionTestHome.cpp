// Every test of this executable runs with HOME and the XDG folders in a temporary folder
// and, when Xvfb is at hand, with a private X server of its own as the display, started
// before the first GLib call and stopped by its process id.

#include <gtest/gtest.h>

#include <optional>

#include "DesktopHome.h"
#include "UiSessionHarness.h"

namespace {

class UiSessionHomeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        desktop.emplace();
        kv::test::sessionDisplay() = desktop->display().display();
    }
    void TearDown() override { desktop.reset(); }

    std::optional<kv::test::DesktopHome> desktop;
};

testing::Environment* const uiSessionHome = testing::AddGlobalTestEnvironment(new UiSessionHomeEnvironment);

}  // namespace

#include "DesktopLeakSuppressions.h"
