// Every test of this executable runs with HOME and the XDG folders in a temporary folder
// and, when Xvfb is at hand, with a private X server of its own as the display, started
// before the first GLib call and stopped by its process id.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "PrivateXvfb.h"
#include "TempHome.h"
#include "UiSessionHarness.h"

namespace {

class UiSessionHomeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<kv::test::TempHome>();
        // Keep GLib, GTK and WebKit to local files: no session bus, accessibility bus,
        // desktop portal, settings daemon or virtual file system of the machine.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("GIO_USE_VFS", "local", 1);
        setenv("GIO_USE_VOLUME_MONITOR", "unix", 1);
        unsetenv("GTK_USE_PORTAL");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("DISPLAY");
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

// GTK, WebKit and the libraries under them keep caches for the life of the process and
// never free them. Leaks whose allocation passes through our own code alone still show.
extern "C" char const* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libsoup-3.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libcairo.so\n"
           "leak:libpango\n"
           "leak:libEGL\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n";
}

extern "C" char const* __lsan_default_options() {
    return "print_suppressions=0";
}
