#pragma once

#include <cstdint>
#include <memory>

namespace kv::host {

/// The native view that holds the page's web view: a solid background, with the web view
/// laid out and loading behind it but unseen until the page is ready, so the user never
/// sees a half-drawn page and the ready page shows at once.
/// On Linux a GTK container (a GtkLayout painting the background) whose handle is a
/// GtkWidget. Main thread only, with GTK initialised.
class ViewContainer {
public:
    /// `webView` is the web view's GtkWidget (it may be null: an empty background);
    /// `argb` is the background colour as 0xAARRGGBB.
    ViewContainer(void* webView, std::uint32_t argb);
    ~ViewContainer();
    ViewContainer(ViewContainer const&) = delete;
    ViewContainer& operator=(ViewContainer const&) = delete;

    /// True where an editor view can be made (GTK: always).
    static bool supported();

    /// Adds the container to `parent` (a GtkContainer) at (0, 0) with the given size; false
    /// and nothing changed when the parent is null.
    bool attach(void* parent, int width, int height);
    void setSize(int width, int height);
    /// From now on the web view, which fills the container, is seen; later calls do nothing.
    void showWebView();
    void setVisible(bool visible);
    /// Takes the container out of its parent.
    void detach();
    /// The container's GtkWidget (the app makes it its window's content).
    void* handle() const;

private:
    struct Native;
    std::unique_ptr<Native> native;
};

}  // namespace kv::host
