#pragma once

#include "kv/app/Arguments.h"

namespace kv::app {

/// The whole life of the standalone app: makes its parts in a fixed order, shows the
/// window with the menu bar above the page, runs the GLib main loop with a 33 ms tick
/// until "Quit Korvel", the window's close, SIGINT, SIGTERM or (a check run) the page's
/// start-up report asks it to stop, then saves the settings and frees everything in a
/// fixed order. The exit status: 0 after a run (or an update install started at launch),
/// 1 when there is no web view ("Korvel: this system has no web view" on stderr, the
/// settings file left as it was). Main thread.
int runApp(Arguments const& arguments);

}  // namespace kv::app
