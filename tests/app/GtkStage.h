#pragma once

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>

#include "PrivateXvfb.h"

namespace kv::test {

/// GTK on a private Xvfb for the tests that make widgets: one server per test suite,
/// started before GTK opens its display. Keeps GLib away from the machine's session bus,
/// accessibility bus and settings daemon.
class GtkStage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("GIO_USE_VFS", "local", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("WAYLAND_DISPLAY");
        if (server == nullptr) server = std::make_unique<PrivateXvfb>();
        if (server->display().empty()) return;
        setenv("DISPLAY", server->display().c_str(), 1);
        if (!displayReady) displayReady = gtk_init_check(nullptr, nullptr) != FALSE;
    }
    void SetUp() override {
        if (server->display().empty()) GTEST_SKIP() << "no X server: " << server->why();
        ASSERT_TRUE(displayReady) << "GTK could not open " << server->display();
    }

    /// Runs what the main loop has pending (allocations, draws), a bounded number of passes.
    static void settle() {
        for (int round = 0; round < 5; ++round) {
            for (int pass = 0; pass < 200 && g_main_context_iteration(nullptr, FALSE); ++pass) {
            }
            g_usleep(2000);
        }
    }

    /// Runs the main loop until `done` holds: a window's new size waits for the X server's
    /// answer. A generous cap ends a test whose condition never comes.
    template <typename Done>
    static bool settleUntil(Done done) {
        for (int round = 0; round < 500 && !done(); ++round) settle();
        return done();
    }

    // GTK opens its display once per process: the server stays for the whole run and
    // stops by its process id when the program ends.
    static inline std::unique_ptr<PrivateXvfb> server;
    static inline bool displayReady = false;
};

}  // namespace kv::test
