/*
 * Tests the GTK container that hosts the web view: its background, its size and when the page
 * becomes visible. A drawing area takes the web view's place, so no browser engine is needed. Most
 * tests attach a ViewContainer to the fixture's parent, run the main loop through settle or
 * settleUntil, and then read the widgets' state. The container is local to each test and is
 * therefore gone before TearDown destroys the window.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>

#include "GtkStage.h"
#include "kv/host/ViewContainer.h"

namespace {

using kv::host::ViewContainer;

/// A window holding a fixed parent, and a drawing area standing in for the web view.
class ViewContainerTest : public kv::test::GtkStage {
protected:
    // The base may skip or fail the test. Returning then leaves the widgets null, which TearDown
    // relies on, since it runs even after a skipped SetUp.
    void SetUp() override {
        GtkStage::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        parent = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window), parent);
        // It gets no parent here, so gtk_widget_show_all on the window does not reach it; each
        // test hands it to a ViewContainer.
        webView = gtk_drawing_area_new();
        gtk_widget_show_all(window);
    }
    void TearDown() override {
        if (window != nullptr) gtk_widget_destroy(window);
        settle();
    }

    static GtkAllocation allocationOf(void* widget) {
        GtkAllocation box{};
        gtk_widget_get_allocation(static_cast<GtkWidget*>(widget), &box);
        return box;
    }
    /// The web view's size as the user sees it: nothing while it is hidden or transparent.
    std::pair<int, int> webViewSize() const {
        // Three separate ways of being unseen: the widget's own flag, not being mapped (for
        // instance under a hidden ancestor), and zero opacity, which leaves the widget mapped and
        // with its full allocation.
        if (!gtk_widget_get_visible(webView) || !gtk_widget_get_mapped(webView) ||
            gtk_widget_get_opacity(webView) == 0.0)
            return {0, 0};
        GtkAllocation const box = allocationOf(webView);
        return {box.width, box.height};
    }

    GtkWidget* window = nullptr;
    GtkWidget* parent = nullptr;
    GtkWidget* webView = nullptr;
};

TEST_F(ViewContainerTest, PaintsItsBackgroundColour) {
    ViewContainer container(webView, 0xff0c0b0aU);
    ASSERT_TRUE(container.attach(parent, 40, 30));
    settle();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 30);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(static_cast<GtkWidget*>(container.handle()), cr);
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(surface);
    auto const* pixels = reinterpret_cast<std::uint32_t const*>(cairo_image_surface_get_data(surface));
    // The stride is in bytes and a pixel takes four, so with a stride of 160 this is 15 * 40 + 20
    // = 620, the pixel at column 20 of row 15.
    std::uint32_t const middle = pixels[15 * (cairo_image_surface_get_stride(surface) / 4) + 20];
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    EXPECT_EQ(middle, 0xff0c0b0aU);
}

TEST_F(ViewContainerTest, WebViewStaysHiddenUntilShownThenFillsTheContainer) {
    ViewContainer container(webView, 0xff0c0b0aU);
    ASSERT_TRUE(container.attach(parent, 320, 200));
    settle();
    EXPECT_EQ(webViewSize(), std::make_pair(0, 0));
    container.setSize(300, 180);
    // GTK hands out sizes from the main loop, so the new size has to be waited for instead of read
    // right after setSize.
    EXPECT_TRUE(settleUntil([&] {
        GtkAllocation const box = allocationOf(container.handle());
        return box.width == 300 && box.height == 180;
    }));
    // With the mapped check and the full allocation expected below, this zero can only come from
    // the opacity.
    EXPECT_EQ(webViewSize(), std::make_pair(0, 0)) << "resizing before the page is ready shows nothing";
    // Unseen, the page still lays out and draws at its full size, so that its first frame,
    // which tells the host it is ready, comes before it is shown.
    EXPECT_TRUE(gtk_widget_get_mapped(webView));
    EXPECT_TRUE(settleUntil([&] {
        GtkAllocation const box = allocationOf(webView);
        return box.width == 300 && box.height == 180;
    }));

    container.showWebView();
    EXPECT_TRUE(settleUntil([&] { return webViewSize() == std::make_pair(300, 180); }));
    container.setSize(360, 240);
    EXPECT_TRUE(settleUntil([&] { return webViewSize() == std::make_pair(360, 240); }));
    container.showWebView();  // a second time changes nothing
    settle();
    EXPECT_EQ(webViewSize(), std::make_pair(360, 240));
}

TEST_F(ViewContainerTest, FollowsTheWindowAsItsContent) {
    ViewContainer container(webView, 0xff0c0b0aU);
    GtkWidget* const own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(own), static_cast<GtkWidget*>(container.handle()));
    gtk_window_resize(GTK_WINDOW(own), 500, 300);
    // This shows the window alone, not its children, so the container has to be made visible by
    // ViewContainer itself.
    gtk_widget_show(own);
    container.showWebView();
    EXPECT_TRUE(settleUntil([&] { return webViewSize() == std::make_pair(500, 300); }));
    // A size request is a minimum in GTK: if the container kept 500 by 300 as its request, the
    // window could not go down to 420 by 260.
    gtk_window_resize(GTK_WINDOW(own), 420, 260);
    EXPECT_TRUE(settleUntil([&] { return webViewSize() == std::make_pair(420, 260); }))
        << "the window can shrink again";
    // Destroying a window destroys its children too, so the container's widget is taken out first.
    container.detach();
    gtk_widget_destroy(own);
}

TEST_F(ViewContainerTest, AttachRefusesNoParentAndChangesNothing) {
    ViewContainer container(webView, 0xff0c0b0aU);
    EXPECT_FALSE(container.attach(nullptr, 100, 100));
    EXPECT_EQ(gtk_widget_get_parent(static_cast<GtkWidget*>(container.handle())), nullptr);
    EXPECT_TRUE(container.attach(parent, 100, 100));
    // A refused call must not detach either: the container stays under the parent it already had.
    EXPECT_FALSE(container.attach(nullptr, 10, 10));
    EXPECT_EQ(gtk_widget_get_parent(static_cast<GtkWidget*>(container.handle())), parent);
    container.detach();
    EXPECT_EQ(gtk_widget_get_parent(static_cast<GtkWidget*>(container.handle())), nullptr);
    EXPECT_TRUE(ViewContainer::supported());
}

TEST_F(ViewContainerTest, SetVisibleHidesAndShowsTheContainer) {
    ViewContainer container(webView, 0xff0c0b0aU);
    ASSERT_TRUE(container.attach(parent, 50, 50));
    container.setVisible(false);
    EXPECT_FALSE(gtk_widget_get_visible(static_cast<GtkWidget*>(container.handle())));
    container.setVisible(true);
    EXPECT_TRUE(gtk_widget_get_visible(static_cast<GtkWidget*>(container.handle())));
}

}  // namespace
