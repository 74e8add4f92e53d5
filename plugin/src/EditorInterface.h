#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::host {
class PluginCore;
}

/// What the plug-in file and its editor file ("KorvelEditor.so", beside it) share: one
/// table of plain functions. The editor file carries GTK, WebKitGTK and the page; the
/// plug-in file loads it only when a host creates the editor, so that scanning and
/// hosting without an editor load only what the engine needs. Both files come from one
/// build: the table's version and the core's size must match, or the editor is refused.
/// Main thread only, like the editor itself.
namespace kv::host::clap {

inline constexpr std::uint32_t editorInterfaceVersion = 1;
/// The one symbol the editor file exports: a function returning its table.
inline constexpr char const* editorInterfaceSymbol = "korvel_editor_interface";
/// The editor file's name, beside the plug-in file.
inline constexpr char const* editorFileName = "KorvelEditor.so";

struct EditorInterface {
    std::uint32_t version;
    std::size_t coreSize;  ///< sizeof(PluginCore) in the editor's build
    /// A page session of `core` in a view container, not yet embedded; null when no X11
    /// display can be opened or the session or container cannot be made.
    void* (*open)(PluginCore* core) noexcept;
    /// Drops the container, the session and the window that embeds them.
    void (*close)(void* editor) noexcept;
    /// Embeds the editor in the host's X11 window at the size given.
    bool (*embed)(void* editor, unsigned long window, std::uint32_t width, std::uint32_t height) noexcept;
    void (*setSize)(void* editor, std::uint32_t width, std::uint32_t height) noexcept;
    void (*setVisible)(void* editor, bool shown) noexcept;
    /// The session's tick, then what GLib has pending when no loop of the host runs it.
    void (*tick)(void* editor, bool visible) noexcept;
};

using EditorInterfaceGetter = EditorInterface const* (*)() noexcept;

}  // namespace kv::host::clap
