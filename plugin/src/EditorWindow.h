#pragma once

#include <clap/ext/gui.h>
#include <clap/plugin.h>

#include <cstdint>

#include "EditorInterface.h"

namespace kv::host {
class PluginCore;
}  // namespace kv::host

namespace kv::host::clap {

/// The plug-in's editor on X11: a page session of the instance's core, shown in a view
/// container inside a GtkPlug that embeds it in the host's window. All of that lives in
/// the editor file, loaded when a host first creates an editor; this side keeps the size
/// and visibility the host sets. Main thread only.
class EditorWindow {
public:
    EditorWindow();
    ~EditorWindow();
    EditorWindow(EditorWindow const&) = delete;
    EditorWindow& operator=(EditorWindow const&) = delete;

    /// Whether the build has an editor: its file lies beside the plug-in file. Whether a
    /// display can be opened is for `open` to find out.
    static bool available();
    /// Loads the editor file ahead of need, off the main thread, once per process: for an
    /// instance the host has activated, never for a scan.
    static void preload();

    /// Makes a fresh page session and its container (dropping an earlier editor); false,
    /// with nothing kept, for another window interface, a floating window, an editor file
    /// that cannot be loaded, no X11 display, or a session or container that cannot be made.
    bool open(PluginCore& core, char const* api, bool floating);
    /// Drops the container, then the session, then the plug; clears visible.
    void close() noexcept;
    /// Embeds the container in the host's X11 window at the current size; false before
    /// `open` or for a window of another kind.
    bool embed(clap_window_t const* window);
    void setSize(std::uint32_t newWidth, std::uint32_t newHeight);
    void setVisible(bool shown);
    /// Width and height limited to what the editor can take at its scale.
    void adjust(std::uint32_t& proposedWidth, std::uint32_t& proposedHeight) const;

    /// The plug-in's tick while an editor exists: the session's tick (telemetry while
    /// shown), then, when no GLib loop runs on this thread, what the default main context
    /// has pending, so the page and its web view work in hosts that never run one.
    void tick();

    std::uint32_t width = 960;
    std::uint32_t height = 600;
    double scale = 1.0;
    bool visible = false;

private:
    EditorInterface const* editor = nullptr;
    void* view = nullptr;  ///< the editor file's open editor
};

/// The "clap.gui" callbacks (X11, embedded only).
extern clap_plugin_gui_t const gui;

/// The editor and the core of the instance behind `plugin` (defined with the instance).
EditorWindow& editorOf(clap_plugin_t const* plugin);
PluginCore* coreOf(clap_plugin_t const* plugin);

}  // namespace kv::host::clap
