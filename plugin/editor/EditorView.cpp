// The editor file: the app's page in a GtkPlug that the host's X11 window takes in. GTK is
// started here when the host has not started it, without touching the host's locale and
// on X11 only: a GtkPlug embeds in an X11 window and nothing else. The plug-in file loads
// this file when a host first creates the editor (see EditorInterface.h).

#include <memory>
#include <utility>

#include "../src/EditorInterface.h"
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
/// Enough passes to drain a busy page's work without holding the host's thread for long.
constexpr int pumpPasses = 200;

/// Whether GTK has, or can now open, an X11 display. Asked again after a failure, so a
/// display that appears later still counts.
bool displayOpened() {
    static bool prepared = false;
    if (gdk_display_get_default() == nullptr) {
        if (!prepared) {
            // Once, before GTK's first start in the process: afterwards both calls only warn.
            prepared = true;
            gtk_disable_setlocale();
            gdk_set_allowed_backends("x11");
            // The editor's page is drawn without acceleration, yet WebKit's DMA-BUF renderer
            // sets up OpenGL twice before the page's processes start (a software driver
            // where there is no graphics card): about a tenth of a first open. Only where
            // GTK starts here, so that a GTK host's own web views keep their renderer; a
            // user's own setting stays.
            g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
        }
        if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
    }
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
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

/// X errors of the editor's own requests are let pass while it lives: the host owns the
/// window the plug sits in and may destroy it, with our windows inside, at any time, and
/// GDK's own handler would end the host's process over a request to a window gone that way.
class XErrorsIgnored {
public:
    XErrorsIgnored() : display(gdk_display_get_default()) {
        if (display != nullptr) gdk_x11_display_error_trap_push(display);
    }
    ~XErrorsIgnored() {
        if (display != nullptr) gdk_x11_display_error_trap_pop_ignored(display);
    }
    XErrorsIgnored(XErrorsIgnored const&) = delete;
    XErrorsIgnored& operator=(XErrorsIgnored const&) = delete;

private:
    GdkDisplay* display;
};

/// A plug whose host window goes away asks to be closed; the editor decides that, not GTK.
gboolean keepPlug(GtkWidget*, GdkEvent*, gpointer) {
    return TRUE;
}

/// One open editor: the page session, its container, and the plug once embedded.
class EditorView {
public:
    explicit EditorView(PluginCore& core) {
        UiSessionOptions options;
        options.hostName = "plugin";
        options.features = json::object();
        options.pageShown = [this] {
            if (container) container->showWebView();
        };
        session = std::make_unique<UiSession>(core, std::move(options));
        if (!session->ok()) return;
        container = std::make_unique<ViewContainer>(session->nativeView(), editorBackground);
    }
    ~EditorView() {
        // The container before the session whose view it holds, then the plug.
        container.reset();
        session.reset();
        dropPlug();
        // Without an editor nothing pumps GTK: the host's window must lose the plug now.
        if (GdkDisplay* const display = gdk_display_get_default(); display != nullptr)
            gdk_display_flush(display);
    }
    EditorView(EditorView const&) = delete;
    EditorView& operator=(EditorView const&) = delete;

    bool ok() const { return container != nullptr; }

    bool embed(unsigned long window, std::uint32_t width, std::uint32_t height) {
        if (plug != nullptr) {
            container->detach();
            dropPlug();
        }
        GtkWidget* const made = gtk_plug_new(static_cast<Window>(window));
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

    void setSize(std::uint32_t width, std::uint32_t height) {
        container->setSize(static_cast<int>(width), static_cast<int>(height));
        if (plug != nullptr)
            gtk_window_resize(GTK_WINDOW(plug), static_cast<int>(width), static_cast<int>(height));
    }

    void setVisible(bool shown) { container->setVisible(shown); }

    void tick(bool visible) {
        session->tick(visible);
        pumpMainContext();
    }

private:
    void dropPlug() {
        if (plug == nullptr) return;
        auto* const widget = static_cast<GtkWidget*>(std::exchange(plug, nullptr));
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }

    std::unique_ptr<UiSession> session;
    std::unique_ptr<ViewContainer> container;
    void* plug = nullptr;  ///< the GtkPlug, with a reference of ours
};

EditorView& viewOf(void* editor) {
    return *static_cast<EditorView*>(editor);
}

void* openView(PluginCore* core) noexcept {
    if (core == nullptr) return nullptr;
    try {
        if (!displayOpened()) return nullptr;
        XErrorsIgnored const ignored;
        auto view = std::make_unique<EditorView>(*core);
        return view->ok() ? view.release() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void closeView(void* editor) noexcept {
    XErrorsIgnored const ignored;
    delete static_cast<EditorView*>(editor);
}

bool embedView(void* editor, unsigned long window, std::uint32_t width, std::uint32_t height) noexcept {
    try {
        XErrorsIgnored const ignored;
        return viewOf(editor).embed(window, width, height);
    } catch (...) {
        return false;
    }
}

void sizeView(void* editor, std::uint32_t width, std::uint32_t height) noexcept {
    XErrorsIgnored const ignored;
    viewOf(editor).setSize(width, height);
}

void showView(void* editor, bool shown) noexcept {
    XErrorsIgnored const ignored;
    viewOf(editor).setVisible(shown);
}

void tickView(void* editor, bool visible) noexcept {
    try {
        XErrorsIgnored const ignored;
        viewOf(editor).tick(visible);
    } catch (...) {
    }
}

EditorInterface const table{
    editorInterfaceVersion, sizeof(PluginCore), openView, closeView, embedView, sizeView, showView, tickView};

}  // namespace
}  // namespace kv::host::clap

extern "C" __attribute__((visibility("default"))) kv::host::clap::EditorInterface const*
korvel_editor_interface() noexcept {
    return &kv::host::clap::table;
}
