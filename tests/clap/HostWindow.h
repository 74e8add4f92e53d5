#pragma once

// An X11 window of the test host's own, for the plug-in's editor to embed in. Xlib stays
// inside HostWindow.cpp: its macros would clash with names in the tests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kv::test {

/// A window's place and size as the X server has it.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(WindowGeometry const&) const = default;
};

class HostWindow {
public:
    /// Opens the display named by DISPLAY and maps a window of `width` by `height` whose
    /// top left corner asks to be at (`x`, `y`), as a host places an editor's window.
    explicit HostWindow(int x = 0, int y = 0, int width = 960, int height = 600);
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
    /// Resizes the window, as a host does around an editor it resizes.
    void resize(int width, int height);
    /// The window's own size, and the geometry of its first child (the editor's window)
    /// relative to it; nothing without one.
    WindowGeometry geometry();
    std::optional<WindowGeometry> childGeometry();
    /// What the window shows, 0xRRGGBB row by row; empty when it cannot be read.
    std::vector<std::uint32_t> pixels();

private:
    struct Native;
    std::unique_ptr<Native> native;
};

/// How many pixels differ between two pictures of one window (all of them when the
/// sizes differ).
std::size_t changedPixels(std::vector<std::uint32_t> const& before, std::vector<std::uint32_t> const& after);

}  // namespace kv::test
