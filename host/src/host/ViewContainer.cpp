#include "kv/host/ViewContainer.h"

#include <gtk/gtk.h>

namespace kv::host {

namespace {

/// Paints the background before the layout draws its children (the draw signal runs its
/// handlers before the class handler).
gboolean paintViewBackground(GtkWidget* widget, cairo_t* cr, gpointer colour) {
    auto const argb = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(colour));
    auto const channel = [argb](int shift) { return static_cast<double>((argb >> shift) & 0xffU) / 255.0; };
    cairo_set_source_rgba(cr, channel(16), channel(8), channel(0), channel(24));
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget),
                    gtk_widget_get_allocated_height(widget));
    cairo_fill(cr);
    return FALSE;
}

/// The layout gives each child its own requested size; the web view takes the container's
/// whole allocation instead, so it follows the window both ways without a size request that
/// would keep the window from shrinking. The layout has a window of its own, so its
/// children are placed from its own corner.
void fillWithWebView(GtkWidget* container, GdkRectangle* allocation, gpointer) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* item = children; item != nullptr; item = item->next) {
        GtkWidget* const child = GTK_WIDGET(item->data);
        if (!gtk_widget_get_visible(child)) continue;
        GtkAllocation inside{0, 0, allocation->width, allocation->height};
        gtk_widget_size_allocate(child, &inside);
    }
    g_list_free(children);
}

}  // namespace

/// The container (a GtkLayout, ours) and the web view, each holding a reference of ours.
/// A layout, not a GtkFixed: a GtkFixed asks for its children's natural size, and the web
/// view's is its page's size, which the page takes from the view; so an editor's window
/// could grow with its page but never shrink. A layout asks for nothing but its own size
/// request, which is exactly the size the host set.
struct ViewContainer::Native {
    GtkWidget* container = nullptr;
    GtkWidget* webView = nullptr;
    bool shown = false;
    bool attached = false;
    int width = 960;
    int height = 600;

    /// The web view's place: the container's whole allocation (fillWithWebView), laid out
    /// and drawn from the start but unseen (fully transparent) until shown. A hidden or
    /// zero-sized web view runs no animation frames, so a page that reports its start-up
    /// from its first frame could not report it, and the view stayed blank until the
    /// session's fallback; this way the page loads, lays out and paints behind the
    /// background, and showing it costs nothing.
    void fit() const {
        if (webView == nullptr) return;
        gtk_widget_set_opacity(webView, shown ? 1.0 : 0.0);
        // Attached, the container asks for its size anyway, so the web view may too; that
        // settles its allocation even when the container's own does not change.
        if (attached) gtk_widget_set_size_request(webView, width, height);
        gtk_widget_show(webView);
        gtk_widget_queue_resize(container);
    }
};

ViewContainer::ViewContainer(void* webView, std::uint32_t argb) : native(std::make_unique<Native>()) {
    native->container = GTK_WIDGET(g_object_ref_sink(gtk_layout_new(nullptr, nullptr)));
    gtk_widget_set_app_paintable(native->container, TRUE);
    g_signal_connect(native->container, "draw", G_CALLBACK(paintViewBackground),
                     reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(argb)));
    g_signal_connect_after(native->container, "size-allocate", G_CALLBACK(fillWithWebView), nullptr);
    gtk_widget_show(native->container);
    if (webView != nullptr) {
        native->webView = GTK_WIDGET(g_object_ref_sink(static_cast<GtkWidget*>(webView)));
        gtk_layout_put(GTK_LAYOUT(native->container), native->webView, 0, 0);
    }
    native->fit();
}

ViewContainer::~ViewContainer() {
    detach();
    if (native->webView != nullptr) {
        if (GtkWidget* parent = gtk_widget_get_parent(native->webView); parent != nullptr)
            gtk_container_remove(GTK_CONTAINER(parent), native->webView);
        g_object_unref(native->webView);
    }
    g_object_unref(native->container);
}

bool ViewContainer::supported() {
    return true;
}

bool ViewContainer::attach(void* parent, int width, int height) {
    if (parent == nullptr) return false;
    detach();
    GtkWidget* const into = static_cast<GtkWidget*>(parent);
    if (GTK_IS_FIXED(into))
        gtk_fixed_put(GTK_FIXED(into), native->container, 0, 0);
    else
        gtk_container_add(GTK_CONTAINER(into), native->container);
    native->attached = true;
    setSize(width, height);
    return true;
}

void ViewContainer::setSize(int width, int height) {
    native->width = width < 0 ? 0 : width;
    native->height = height < 0 ? 0 : height;
    // As a window's content the window sizes the container; asking for a size there would
    // stop the window from shrinking. A parent that places children by request needs it.
    if (native->attached) gtk_widget_set_size_request(native->container, native->width, native->height);
    native->fit();
}

void ViewContainer::showWebView() {
    if (native->shown) return;
    native->shown = true;
    native->fit();
}

void ViewContainer::setVisible(bool visible) {
    gtk_widget_set_visible(native->container, visible ? TRUE : FALSE);
}

void ViewContainer::detach() {
    if (GtkWidget* parent = gtk_widget_get_parent(native->container); parent != nullptr)
        gtk_container_remove(GTK_CONTAINER(parent), native->container);
    native->attached = false;
}

void* ViewContainer::handle() const {
    return native->container;
}

}  // namespace kv::host
