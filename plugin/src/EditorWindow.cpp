// The editor: the app's page in a GtkPlug that the host's X11 window takes in. GTK is
// started here when the host has not started it, without touching the host's locale and
// on X11 only: a GtkPlug embeds in an X11 window and nothing else.

#include "EditorWindow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "kv/host/PluginCore.h"
#include "kv/host/UiSession.h"
#include "kv/host/UiSessionOptions.h"
#include "kv/host/ViewContainer.h"

// Last: Xlib's macros (None, Status, Bool, ...) would clash with names in the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace kv::host::clap {
namespace {

constexpr std::uint32_t editorBackground = 0xff0c0b0aU;
constexpr std::uint32_t minWidth = 640;
constexpr std::uint32_t maxWidth = 2560;
constexpr std::uint32_t minHeight = 400;
constexpr std::uint32_t maxHeight = 1600;
/// Enough passes to drain a busy page's work without holding the host's thread for long.
constexpr int pumpPasses = 200;

bool isX11(char const* api) {
    return api != nullptr && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}

std::uint32_t limited(std::uint32_t value, std::uint32_t low, std::uint32_t high, double scale) {
    auto const scaled = [scale](std::uint32_t bound) {
        return static_cast<std::uint32_t>(std::lround(static_cast<double>(bound) * scale));
    };
    return std::clamp(value, scaled(low), scaled(high));
}

/// Runs what the default main context has pending, unless a GLib loop runs it already: the
/// tick then comes from that loop's dispatch (a depth above 0), or the loop holds the
/// context on another thread.
void pumpMainContext() {
    if (g_main_depth() > 0) return;
    GMainContext* const context = g_main_context_default();
    if (!g_main_context_acquire(context)) return;
    for (int pass = 0; pass < pumpPasses && g_main_context_iteration(context, FALSE); ++pass) {
    }
    g_main_context_release(context);
}

/// A plug whose host window goes away asks to be closed; the editor decides that, not GTK.
gboolean keepPlug(GtkWidget*, GdkEvent*, gpointer) {
    return TRUE;
}

}  // namespace

EditorWindow::EditorWindow() = default;

EditorWindow::~EditorWindow() {
    close();
}

bool EditorWindow::available() {
    static bool prepared = false;
    if (gdk_display_get_default() == nullptr) {
        if (!prepared) {
            // Once, before GTK's first start in the process: afterwards both calls only warn.
            prepared = true;
            gtk_disable_setlocale();
            gdk_set_allowed_backends("x11");
        }
        if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
    }
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
}

bool EditorWindow::open(PluginCore& core, char const* api, bool floating) {
    if (!isX11(api) || floating) return false;
    close();
    try {
        UiSessionOptions options;
        options.hostName = "plugin";
        options.features = json::object();
        options.pageShown = [this] {
            if (container) container->showWebView();
        };
        session = std::make_unique<UiSession>(core, std::move(options));
        if (!session->ok()) {
            session.reset();
            return false;
        }
        container = std::make_unique<ViewContainer>(session->nativeView(), editorBackground);
        return true;
    } catch (...) {
        close();
        return false;
    }
}

void EditorWindow::close() noexcept {
    container.reset();
    session.reset();
    visible = false;
    if (plug != nullptr) {
        auto* const widget = static_cast<GtkWidget*>(std::exchange(plug, nullptr));
        gtk_widget_destroy(widget);
        g_object_unref(widget);
        // Without an editor the tick pumps nothing: the host's window must lose the plug now.
        if (GdkDisplay* const display = gdk_display_get_default(); display != nullptr)
            gdk_display_flush(display);
    }
}

bool EditorWindow::embed(clap_window_t const* window) {
    if (window == nullptr || !container || !isX11(window->api)) return false;
    if (plug != nullptr) {
        container->detach();
        auto* const old = static_cast<GtkWidget*>(std::exchange(plug, nullptr));
        gtk_widget_destroy(old);
        g_object_unref(old);
    }
    GtkWidget* const made = gtk_plug_new(static_cast<Window>(window->x11));
    // Ours until close: GTK may destroy a plug whose socket went away, the object stays.
    plug = g_object_ref(made);
    g_signal_connect(made, "delete-event", G_CALLBACK(keepPlug), nullptr);
    bool const attached = container->attach(made, static_cast<int>(width), static_cast<int>(height));
    gtk_window_resize(GTK_WINDOW(made), static_cast<int>(width), static_cast<int>(height));
    gtk_widget_show(made);
    // A plug only says through XEmbed that it wants to be mapped; hosts that are no XEmbed
    // socket never map it, so it maps itself.
    if (GdkWindow* const own = gtk_widget_get_window(made); own != nullptr) gdk_window_show(own);
    return attached;
}

void EditorWindow::setSize(std::uint32_t newWidth, std::uint32_t newHeight) {
    width = newWidth;
    height = newHeight;
    if (container) container->setSize(static_cast<int>(width), static_cast<int>(height));
    if (plug != nullptr)
        gtk_window_resize(GTK_WINDOW(plug), static_cast<int>(width), static_cast<int>(height));
}

void EditorWindow::setVisible(bool shown) {
    visible = shown;
    if (container) container->setVisible(shown);
}

void EditorWindow::adjust(std::uint32_t& proposedWidth, std::uint32_t& proposedHeight) const {
    proposedWidth = limited(proposedWidth, minWidth, maxWidth, scale);
    proposedHeight = limited(proposedHeight, minHeight, maxHeight, scale);
}

void EditorWindow::tick() {
    if (!session) return;
    session->tick(visible);
    pumpMainContext();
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

bool guiSetScale(clap_plugin_t const*, double) noexcept {
    return false;
}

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

clap_plugin_gui_t const gui{guiApiSupported, guiPreferredApi, guiCreate,       guiDestroy,    guiSetScale,
                            guiGetSize,      guiCanResize,    guiResizeHints,  guiAdjustSize, guiSetSize,
                            guiSetParent,    guiSetTransient, guiSuggestTitle, guiShow,       guiHide};

}  // namespace kv::host::clap
