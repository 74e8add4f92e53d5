#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kv/app/Menu.h"

/// The app's menu bar: the application menu ("Korvel": About, Settings…, Hide, Quit)
/// followed by the page's menus. On Linux a GtkMenuBar that the entry point packs above
/// the view container; the key equivalents of the application menu go into the window's
/// accelerators. Page items never get a key: the page handles its own keys and shows them
/// as the items' tool tips. Main thread only, with GTK initialised.
namespace kv::app {

class NativeMenu {
public:
    /// Called with the command of a chosen command item.
    using Chosen = std::function<void(std::string const& command)>;

    /// `window` is the GtkWindow that takes the application menu's keys (null: no keys).
    /// Starts with the application menu alone.
    NativeMenu(void* window, Chosen chosen);
    /// Empties the callback first, so a choice arriving later does nothing.
    ~NativeMenu();
    NativeMenu(NativeMenu const&) = delete;
    NativeMenu& operator=(NativeMenu const&) = delete;

    /// True where there is a menu bar to show (GTK: always).
    static bool available();

    /// Replaces the whole bar with the application menu followed by `menus`.
    void set(std::vector<Menu> const& menus);

    /// The GtkMenuBar, to be packed into the window.
    void* bar() const;

private:
    struct Native;
    std::unique_ptr<Native> native;
};

/// Shows the about box ("About Korvel", the version and one line) and returns once it is
/// closed. `window` is the GtkWindow it belongs to, or null.
void showAbout(void* window);

}  // namespace kv::app
