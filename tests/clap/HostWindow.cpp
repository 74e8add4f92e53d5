#include "HostWindow.h"

#include <chrono>
#include <thread>

#include <X11/Xlib.h>

namespace kv::test {

struct HostWindow::Native {
    Display* display = nullptr;
    Window window = 0;
};

HostWindow::HostWindow() : native(std::make_unique<Native>()) {
    // A busy server now and then turns a new connection away; a few more tries get in.
    for (int attempt = 0; attempt < 20 && native->display == nullptr; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        native->display = XOpenDisplay(nullptr);
    }
    if (native->display == nullptr) return;
    native->window =
        XCreateSimpleWindow(native->display, DefaultRootWindow(native->display), 0, 0, 960, 600, 0, 0, 0);
    XSelectInput(native->display, native->window, StructureNotifyMask | SubstructureNotifyMask);
    XMapWindow(native->display, native->window);
    XSync(native->display, False);
}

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
        bool const viewable = XGetWindowAttributes(display, list[index], &attributes) != 0 &&
                              attributes.map_state == IsViewable;
        if (!viewableOnly || viewable) ++counted;
    }
    if (list != nullptr) XFree(list);
    return counted;
}

}  // namespace

int HostWindow::children() {
    return ok() ? childrenOf(native->display, native->window, false) : 0;
}

int HostWindow::viewableChildren() {
    return ok() ? childrenOf(native->display, native->window, true) : 0;
}

}  // namespace kv::test
