#pragma once

#include <cstdlib>

#include "DesktopTestHome.h"
#include "PrivateXvfb.h"
#include "TempHome.h"

namespace kv::test {

/// HOME and the XDG folders in a temporary folder and, when Xvfb is at hand, a private X
/// server of its own as the display; made before the first GLib call, since GLib keeps
/// what it saw first. The server is stopped by its process id before the folder goes.
class DesktopHome {
public:
    DesktopHome() {
        keepDesktopLocal();
        if (!server.display().empty()) setenv("DISPLAY", server.display().c_str(), 1);
    }
    ~DesktopHome() { unsetenv("DISPLAY"); }
    DesktopHome(DesktopHome const&) = delete;
    DesktopHome& operator=(DesktopHome const&) = delete;

    PrivateXvfb const& display() const { return server; }

private:
    TempHome home;
    PrivateXvfb server;
};

}  // namespace kv::test
