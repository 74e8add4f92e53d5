#pragma once

// An X11 window of the test host's own, for the plug-in's editor to embed in. Xlib stays
// inside HostWindow.cpp: its macros would clash with names in the tests.

#include <memory>

namespace kv::test {

class HostWindow {
public:
    /// Opens the display named by DISPLAY and maps a 960 by 600 window on it.
    HostWindow();
    ~HostWindow();
    HostWindow(HostWindow const&) = delete;
    HostWindow& operator=(HostWindow const&) = delete;

    /// The display opened and the window exists.
    bool ok() const;
    /// The window's id, as a CLAP host hands it over.
    unsigned long id() const;
    /// Reads and drops the events the server sent this connection.
    void pump();
    /// How many windows the server has as children of this one, and how many of them show.
    int children();
    int viewableChildren();

private:
    struct Native;
    std::unique_ptr<Native> native;
};

}  // namespace kv::test
