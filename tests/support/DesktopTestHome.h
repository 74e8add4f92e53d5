#pragma once

// What every desktop test executable sets before its first GLib call.

#include <cstdlib>

namespace kv::test {

/// Keeps GLib, GTK and WebKit to local files: no session bus, accessibility bus, desktop
/// portal, settings daemon, virtual file system or display of the machine, and no shader
/// cache left behind in the temporary home.
inline void keepDesktopLocal() {
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GIO_USE_VOLUME_MONITOR", "unix", 1);
    unsetenv("GTK_USE_PORTAL");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
}

}  // namespace kv::test
