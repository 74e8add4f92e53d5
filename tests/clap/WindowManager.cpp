/*
 * Runs openbox as a child process for as long as one object lives. The constructor turns down a
 * display whose manager selection is already owned, then spawns the child and polls until a trial
 * window is framed, the child exits or the time runs out. Each probe opens and closes an X
 * connection of its own, so none is held between checks. The destructor stops and reaps the child
 * whenever its process id is still held, also after a timeout.
 */
#include "WindowManager.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace kv::test {
namespace {

/// Whether a window manager owns screen 0's manager selection, as ICCCM has every one do.
bool screenOwned(Display* display) {
    return XGetSelectionOwner(display, XInternAtom(display, "WM_S0", False)) != 0;
}

/// Whether a window manager frames a window mapped now: owning the selection comes before
/// it takes new windows, and one mapped in between would stay unframed and unmapped.
bool framesNewWindows(Display* display) {
    Window const root = DefaultRootWindow(display);
    Window const trial = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display, trial);
    XSync(display, False);
    bool framed = false;
    // At most 40 rounds of 50 ms, so one trial sleeps for no more than 2 s.
    for (int attempt = 0; attempt < 40 && !framed; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Window rootOf = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // Framing reparents the window, so a parent other than the root shows that it happened.
        if (XQueryTree(display, trial, &rootOf, &parent, &children, &count) != 0) framed = parent != root;
        if (children != nullptr) XFree(children);
    }
    XDestroyWindow(display, trial);
    XSync(display, False);
    return framed;
}

bool screenManaged() {
    Display* const display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    bool const managed = screenOwned(display) && framesNewWindows(display);
    XCloseDisplay(display);
    return managed;
}

bool screenOwned() {
    Display* const display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    bool const owned = screenOwned(display);
    XCloseDisplay(display);
    return owned;
}

}  // namespace

WindowManager::WindowManager() {
    // This must come before the spawn: a manager already there would frame the trial window and
    // pass for the child.
    if (screenOwned()) {
        problem = "another window manager runs on the display";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char program[] = "openbox";
    char noSession[] = "--sm-disable";
    char* arguments[] = {program, noSession, nullptr};
    int const failure = posix_spawnp(&process, program, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        // The id is unspecified after a failed spawn; -1 keeps the destructor from signalling it.
        process = -1;
        problem = "openbox did not start (package openbox)";
        return;
    }
    for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
        if (screenManaged()) {
            managing = true;
            return;
        }
        if (::waitpid(process, nullptr, WNOHANG) == process) {
            // The child is reaped here and its id may be reused, so the destructor must not signal
            // it.
            process = -1;
            problem = "openbox ended before it managed the screen";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem = "openbox did not manage the screen within 20 s";
}

WindowManager::~WindowManager() {
    if (process <= 0) return;
    ::kill(process, SIGTERM);
    while (::waitpid(process, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace kv::test
