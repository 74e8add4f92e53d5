#pragma once

// A window manager on the tests' X display, so that the editor is also tried as on a
// desktop, where the host's windows are framed and stacked by a window manager.

#include <sys/types.h>

#include <string>

namespace kv::test {

/// Starts openbox on the display named by DISPLAY and waits until it manages the screen;
/// stops it by its process id when the object ends (the windows it framed go back to the
/// root window). ok() is false, with why() saying why, when it is not installed (package
/// openbox) or did not take the screen.
class WindowManager {
public:
    WindowManager();
    ~WindowManager();
    WindowManager(WindowManager const&) = delete;
    WindowManager& operator=(WindowManager const&) = delete;

    bool ok() const { return managing; }
    std::string const& why() const { return problem; }

private:
    pid_t process = -1;
    bool managing = false;
    std::string problem;
};

}  // namespace kv::test
