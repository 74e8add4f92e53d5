// The editor's size and visibility as the host sets them; the page, GTK and the window
// that embeds them are the editor file's (see EditorInterface.h).

#include "EditorWindow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "EditorLibrary.h"
#include "kv/host/PluginCore.h"

namespace kv::host::clap {
namespace {

// The size bounds are at scale 1; `adjust` multiplies them by `scale` before use, so compare no
// raw size with them directly.
constexpr std::uint32_t minWidth = 640;
constexpr std::uint32_t maxWidth = 2560;
constexpr std::uint32_t minHeight = 400;
constexpr std::uint32_t maxHeight = 1600;

// Compares the text, not the pointer, as the host passes a string of its own; a null name counts
// as unsupported.
bool isX11(char const* api) {
    return api != nullptr && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}

// Scales the bounds, not the value: at scale 1.5 the widths 640 and 2560 become 960 and 3840, so a
// proposed 700 comes back as 960. At scale 1 the same 700 passes unchanged.
std::uint32_t limited(std::uint32_t value, std::uint32_t low, std::uint32_t high, double scale) {
    auto const scaled = [scale](std::uint32_t bound) {
        return static_cast<std::uint32_t>(std::lround(static_cast<double>(bound) * scale));
    };
    return std::clamp(value, scaled(low), scaled(high));
}

}  // namespace

EditorWindow::EditorWindow() = default;

EditorWindow::~EditorWindow() {
    close();
}

bool EditorWindow::available() {
    return editorFileFound();
}

void EditorWindow::preload() {
    preloadEditor();
}

bool EditorWindow::open(PluginCore& core, char const* api, bool floating) {
    // Refused before `close`, so a request for another window system or a floating window leaves
    // an editor that is already open as it was.
    if (!isX11(api) || floating) return false;
    // A second open replaces the first view. It must be closed while `editor` still holds the
    // table that made it, because the next step overwrites that pointer, possibly with null.
    close();
    std::string why;
    editor = editorInterface(why);
    if (editor == nullptr) {
        if (core.logger)
            core.logger->log(diag::Level::error, "host", "the editor could not be loaded: " + why);
        return false;
    }
    // `view` is set only here, past the null check on `editor`, so a non-null `view` implies a
    // usable table. The other methods therefore test `view` alone.
    view = editor->open(&core);
    return view != nullptr;
}

// `view` is emptied before the call, so closing again, as the destructor does after the host's
// destroy, does nothing. The size is kept for the next view, the visibility is not.
void EditorWindow::close() noexcept {
    visible = false;
    if (view != nullptr) editor->close(std::exchange(view, nullptr));
}

// The view takes the last stored size, so a size set before the parent window is known still
// applies.
bool EditorWindow::embed(clap_window_t const* window) {
    if (window == nullptr || view == nullptr || !isX11(window->api)) return false;
    return editor->embed(view, static_cast<unsigned long>(window->x11), width, height);
}

void EditorWindow::setSize(std::uint32_t newWidth, std::uint32_t newHeight) {
    width = newWidth;
    height = newHeight;
    if (view != nullptr) editor->setSize(view, width, height);
}

// The flag is also what `tick` hands the session. Since `open` resets it through `close`, showing
// counts only once the view exists.
void EditorWindow::setVisible(bool shown) {
    visible = shown;
    if (view != nullptr) editor->setVisible(view, shown);
}

void EditorWindow::adjust(std::uint32_t& proposedWidth, std::uint32_t& proposedHeight) const {
    proposedWidth = limited(proposedWidth, minWidth, maxWidth, scale);
    proposedHeight = limited(proposedHeight, minHeight, maxHeight, scale);
}

// A hidden editor is ticked too: the same call runs GLib's pending work when no loop of the host
// does.
void EditorWindow::tick() {
    if (view != nullptr) editor->tick(view, visible);
}

// The "clap.gui" callbacks.
namespace {

bool guiApiSupported(clap_plugin_t const*, char const* api, bool floating) noexcept {
    return isX11(api) && !floating;
}

bool guiPreferredApi(clap_plugin_t const*, char const** api, bool* floating) noexcept {
    if (api != nullptr) *api = CLAP_WINDOW_API_X11;
    if (floating != nullptr) *floating = false;
    return true;
}

bool guiCreate(clap_plugin_t const* plugin, char const* api, bool floating) noexcept {
    PluginCore* const core = coreOf(plugin);
    return core != nullptr && editorOf(plugin).open(*core, api, floating);
}

void guiDestroy(clap_plugin_t const* plugin) noexcept {
    editorOf(plugin).close();
}

// False tells the host its scale was not taken; the bounds go on using the window's own `scale`.
bool guiSetScale(clap_plugin_t const*, double) noexcept {
    return false;
}

// Answers from the stored size, so it needs no open view.
bool guiGetSize(clap_plugin_t const* plugin, std::uint32_t* width, std::uint32_t* height) noexcept {
    if (width == nullptr || height == nullptr) return false;
    EditorWindow const& editor = editorOf(plugin);
    *width = editor.width;
    *height = editor.height;
    return true;
}

bool guiCanResize(clap_plugin_t const*) noexcept {
    return true;
}

bool guiResizeHints(clap_plugin_t const*, clap_gui_resize_hints_t* hints) noexcept {
    if (hints == nullptr) return false;
    *hints = clap_gui_resize_hints_t{true, true, false, 0, 0};
    return true;
}

bool guiAdjustSize(clap_plugin_t const* plugin, std::uint32_t* width, std::uint32_t* height) noexcept {
    if (width == nullptr || height == nullptr) return false;
    editorOf(plugin).adjust(*width, *height);
    return true;
}

/// A size `adjust_size` would change is refused, as a host that skipped it must learn.
bool guiSetSize(clap_plugin_t const* plugin, std::uint32_t width, std::uint32_t height) noexcept {
    EditorWindow& editor = editorOf(plugin);
    // Adjusts copies, so the request stays comparable: at scale 1, 600 by 500 becomes 640 by 500
    // and is refused with the stored size untouched, while 800 by 600 is taken.
    std::uint32_t fittedWidth = width;
    std::uint32_t fittedHeight = height;
    editor.adjust(fittedWidth, fittedHeight);
    if (fittedWidth != width || fittedHeight != height) return false;
    editor.setSize(width, height);
    return true;
}

bool guiSetParent(clap_plugin_t const* plugin, clap_window_t const* window) noexcept {
    return editorOf(plugin).embed(window);
}

bool guiSetTransient(clap_plugin_t const*, clap_window_t const*) noexcept {
    return false;
}

void guiSuggestTitle(clap_plugin_t const*, char const*) noexcept {}

bool guiShow(clap_plugin_t const* plugin) noexcept {
    editorOf(plugin).setVisible(true);
    return true;
}

bool guiHide(clap_plugin_t const* plugin) noexcept {
    editorOf(plugin).setVisible(false);
    return true;
}

}  // namespace

// Filled by position, so the order must follow `clap_plugin_gui_t`. Callbacks of the same
// signature, such as show and hide, could be swapped without a compile error.
clap_plugin_gui_t const gui{guiApiSupported, guiPreferredApi, guiCreate,       guiDestroy,    guiSetScale,
                            guiGetSize,      guiCanResize,    guiResizeHints,  guiAdjustSize, guiSetSize,
                            guiSetParent,    guiSetTransient, guiSuggestTitle, guiShow,       guiHide};

}  // namespace kv::host::clap
