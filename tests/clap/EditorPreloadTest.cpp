// The editor file and its libraries are loaded ahead of the editor, off the host's main
// thread, once an instance is active; a host's scan never loads them. Each case runs in a
// fresh process (a death test's), where nothing has loaded the editor file yet.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ClapTestHost.h"

namespace {

using kv::test::ClapTestHost;

/// Whether this process has the editor file mapped.
bool editorFileLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.ends_with("/KorvelEditor.so")) return true;
    return false;
}

/// Exit codes of the child.
enum Outcome { loadedAhead = 0, loadedByScan = 1, noInstance = 2, neverLoaded = 3 };

/// What a host does when it scans the plug-in and then plays it: entry, factory, an
/// instance made and initialised (the scan), then activated, its main thread never ticked.
[[noreturn]] void scanThenActivate() {
    ClapTestHost host;
    auto const* factory = kv::test::clapFactory();
    clap_plugin_t const* plugin =
        factory != nullptr ? factory->create_plugin(factory, &host.host, "audio.korvel.instrument") : nullptr;
    if (plugin == nullptr || !plugin->init(plugin)) std::_Exit(noInstance);
    if (editorFileLoaded()) std::_Exit(loadedByScan);
    if (!plugin->activate(plugin, 48000.0, 1, 512)) std::_Exit(noInstance);
    // A sanitized build loads slowly; the main thread only looks.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!editorFileLoaded() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::_Exit(editorFileLoaded() ? loadedAhead : neverLoaded);
}

TEST(EditorPreload, AnActiveInstanceLoadsTheEditorFileAheadAScanNever) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(scanThenActivate(), testing::ExitedWithCode(loadedAhead), "")
        << "1: a scan loaded it; 2: no instance; 3: never loaded after activate";
}

}  // namespace
