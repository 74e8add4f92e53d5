// Every test of this executable runs with HOME and the XDG folders in a temporary folder,
// so the plug-in's log, library and calibration files land there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "TempHome.h"

namespace {

class ClapHomeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<kv::test::TempHome>();
        // Keep GLib and GTK to local files: no session bus, accessibility bus, desktop
        // portal, settings daemon or virtual file system of the machine.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("GIO_USE_VFS", "local", 1);
        setenv("GIO_USE_VOLUME_MONITOR", "unix", 1);
        unsetenv("GTK_USE_PORTAL");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override { home.reset(); }

    std::unique_ptr<kv::test::TempHome> home;
};

testing::Environment* const clapHome = testing::AddGlobalTestEnvironment(new ClapHomeEnvironment);

}  // namespace
