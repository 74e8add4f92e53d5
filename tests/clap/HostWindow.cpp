/*
 * Stands in for a plug-in host's window: it opens its own X connection, maps one top-level window
 * and reads back from the server what another client has embedded there. The constructor does all
 * the setup, and `ok()` tells whether it worked; after a failure the queries return zero or empty
 * results. Callers pass `id()` to the editor as its parent, then call `pump()` regularly while
 * they wait. `pixels()` takes snapshots that `changedPixels()` compares to tell whether anything
 * was drawn in between.
 */
#include "HostWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kv::test {

struct HostWindow::Native {
    Display* display = nullptr;
    Window window = 0;
};

HostWindow::HostWindow(int x, int y, int width, int height) : native(std::make_unique<Native>()) {
    // A busy server now and then turns a new connection away; a few more tries get in.
    for (int attempt = 0; attempt < 20 && native->display == nullptr; ++attempt) {
        // Twenty attempts with 19 pauses of 50 ms between them give up after about a second.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        native->display = XOpenDisplay(nullptr);
    }
    if (native->display == nullptr) return;
    native->window =
        XCreateSimpleWindow(native->display, DefaultRootWindow(native->display), x, y,
                            static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0);
    // A window manager places the window where the host asked, as it does a host's own.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    // The hints go in before the window is mapped, because a window manager reads them when it
    // first places the window.
    XSetWMNormalHints(native->display, native->window, &hints);
    XStoreName(native->display, native->window, "Korvel test host");
    XSelectInput(native->display, native->window, StructureNotifyMask | SubstructureNotifyMask);
    XMapWindow(native->display, native->window);
    // Xlib buffers requests; without this round trip another connection could be handed `id()`
    // before the server has created the window.
    XSync(native->display, False);
}

// Destroying the window also destroys its subwindows, including those another client embedded in
// it.
HostWindow::~HostWindow() {
    if (native->display == nullptr) return;
    if (native->window != 0) XDestroyWindow(native->display, native->window);
    XCloseDisplay(native->display);
}

bool HostWindow::ok() const {
    return native->display != nullptr && native->window != 0;
}

unsigned long HostWindow::id() const {
    return native->window;
}

void HostWindow::pump() {
    if (native->display == nullptr) return;
    // The round trip brings in the events of everything sent so far; `False` keeps them queued,
    // and the loop then reads and drops them.
    XSync(native->display, False);
    while (XPending(native->display) > 0) {
        XEvent event;
        XNextEvent(native->display, &event);
    }
}

namespace {

/// The children of `window`, counting only the viewable ones when asked.
int childrenOf(Display* display, Window window, bool viewableOnly) {
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &list, &count) == 0) return 0;
    int counted = 0;
    for (unsigned int index = 0; index < count; ++index) {
        XWindowAttributes attributes{};
        // `IsViewable` needs every ancestor mapped too, so a mapped child of an unmapped host
        // window does not count.
        bool const viewable = XGetWindowAttributes(display, list[index], &attributes) != 0 &&
                              attributes.map_state == IsViewable;
        if (!viewableOnly || viewable) ++counted;
    }
    if (list != nullptr) XFree(list);
    return counted;
}

std::optional<XWindowAttributes> attributesOf(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
    return attributes;
}

}  // namespace

int HostWindow::children() {
    return ok() ? childrenOf(native->display, native->window, false) : 0;
}

int HostWindow::viewableChildren() {
    return ok() ? childrenOf(native->display, native->window, true) : 0;
}

void HostWindow::resize(int width, int height) {
    if (!ok()) return;
    XResizeWindow(native->display, native->window, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    // The server has handled the request before the caller goes on to resize the editor over its
    // own connection.
    XSync(native->display, False);
}

WindowGeometry HostWindow::geometry() {
    if (!ok()) return {};
    auto const attributes = attributesOf(native->display, native->window);
    return attributes ? WindowGeometry{attributes->x, attributes->y, attributes->width, attributes->height}
                      : WindowGeometry{};
}

std::optional<WindowGeometry> HostWindow::childGeometry() {
    if (!ok()) return std::nullopt;
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    if (XQueryTree(native->display, native->window, &root, &parent, &list, &count) == 0) return std::nullopt;
    // The server lists children from bottom to top, so this is the lowest one. Its position is
    // relative to the host window: an editor filling a 700x450 window gives {0, 0, 700, 450}.
    std::optional<XWindowAttributes> const attributes =
        count > 0 ? attributesOf(native->display, list[0]) : std::nullopt;
    if (list != nullptr) XFree(list);
    if (!attributes) return std::nullopt;
    return WindowGeometry{attributes->x, attributes->y, attributes->width, attributes->height};
}

std::vector<std::uint32_t> HostWindow::pixels() {
    if (!ok()) return {};
    // Only a window that shows has pixels to read; the server refuses the others.
    auto const attributes = attributesOf(native->display, native->window);
    if (!attributes || attributes->map_state != IsViewable || attributes->width <= 0) return {};
    // The image of a window includes its visible subwindows, which is how the embedded editor's
    // drawing gets into it.
    XImage* const image =
        XGetImage(native->display, native->window, 0, 0, static_cast<unsigned>(attributes->width),
                  static_cast<unsigned>(attributes->height), AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    std::vector<std::uint32_t> shown;
    shown.reserve(static_cast<std::size_t>(attributes->width) * static_cast<std::size_t>(attributes->height));
    // Row by row, so pixel (x, y) lands at y * width + x: in a 640 wide window, (3, 200) is at
    // 128003. The mask keeps the low 24 bits.
    for (int y = 0; y < attributes->height; ++y)
        for (int x = 0; x < attributes->width; ++x)
            shown.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffffU));
    XDestroyImage(image);
    return shown;
}

std::size_t changedPixels(std::vector<std::uint32_t> const& before, std::vector<std::uint32_t> const& after) {
    // Snapshots of different sizes count as wholly changed: an empty one against 640x400 gives
    // 256000, while two empty ones give 0.
    if (before.size() != after.size()) return std::max(before.size(), after.size());
    std::size_t changed = 0;
    for (std::size_t index = 0; index < before.size(); ++index)
        changed += before[index] != after[index] ? 1 : 0;
    return changed;
}

}  // namespace kv::test
