// The plug-in's editor in the test host's own X11 window on a private Xvfb. The test host
// runs no GLib loop: the plug-in's tick must pump GTK and the web view itself.

#include <clap/ext/gui.h>
#include <clap/ext/timer-support.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ClapTestHost.h"
#include "HostWindow.h"
#include "PrivateXvfb.h"

namespace {

using kv::test::ClapTestHost;

/// The plug-in's log under the test's temporary data folder.
std::string pluginLog() {
    char const* data = std::getenv("XDG_DATA_HOME");
    if (data == nullptr) return {};
    std::ifstream file(std::filesystem::path(data) / "Korvel" / "Logs" / "korvel.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// The private X server stays for the whole run once GTK has opened it: GTK never closes
/// its display, and losing it would end the process.
class EditorWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (server == nullptr) server = std::make_unique<kv::test::PrivateXvfb>();
        if (!server->display().empty()) setenv("DISPLAY", server->display().c_str(), 1);
    }
    static void TearDownTestSuite() { unsetenv("DISPLAY"); }
    void SetUp() override {
        if (server->display().empty()) GTEST_SKIP() << "no X server: " << server->why();
        kv::test::xDisplayOpened = true;
        plugin = kv::test::clapFactory()->create_plugin(kv::test::clapFactory(), &host.host,
                                                        "audio.korvel.instrument");
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(plugin->init(plugin));
        gui = static_cast<clap_plugin_gui_t const*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        timer = static_cast<clap_plugin_timer_support_t const*>(
            plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
    }
    void TearDown() override {
        if (plugin != nullptr) plugin->destroy(plugin);
    }

    /// Ticks as the host's timer would and reads the window's events until `done` holds;
    /// a generous cap ends a test whose condition never comes (a sanitized web view is slow).
    bool tickUntil(kv::test::HostWindow& window, std::function<bool()> const& done) const {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            timer->on_timer(plugin, host.timerId);
            window.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    /// Makes the editor, embeds it in `window` and shows it, as a host opens it.
    testing::AssertionResult openIn(kv::test::HostWindow const& window) const {
        clap_window_t const parent{CLAP_WINDOW_API_X11, {.x11 = window.id()}};
        if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) return testing::AssertionFailure() << "create";
        if (!gui->set_parent(plugin, &parent)) return testing::AssertionFailure() << "set_parent";
        if (!gui->show(plugin)) return testing::AssertionFailure() << "show";
        return testing::AssertionSuccess();
    }

    static inline std::unique_ptr<kv::test::PrivateXvfb> server;
    ClapTestHost host;
    clap_plugin_t const* plugin = nullptr;
    clap_plugin_gui_t const* gui = nullptr;
    clap_plugin_timer_support_t const* timer = nullptr;
};

TEST_F(EditorWindow, OnlyEmbeddedX11WithTheSizeLimits) {
    ASSERT_NE(gui, nullptr) << "an X11 display opened, so the editor is offered";
    EXPECT_TRUE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, true));
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_COCOA, false));
    char const* api = nullptr;
    bool floating = true;
    ASSERT_TRUE(gui->get_preferred_api(plugin, &api, &floating));
    EXPECT_STREQ(api, CLAP_WINDOW_API_X11);
    EXPECT_FALSE(floating);

    clap_window_t const nowhere{CLAP_WINDOW_API_X11, {.x11 = 1}};
    EXPECT_FALSE(gui->set_parent(plugin, &nowhere)) << "no editor yet";
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_COCOA, false));
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_X11, true));
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_TRUE(gui->get_size(plugin, &width, &height));
    EXPECT_EQ(width, 960u);
    EXPECT_EQ(height, 600u);
    EXPECT_FALSE(gui->set_scale(plugin, 2.0));
    struct Case {
        std::uint32_t width, height, adjustedWidth, adjustedHeight;
    };
    for (Case const test :
         {Case{300, 2000, 640, 1600}, Case{3000, 100, 2560, 400}, Case{1200, 700, 1200, 700}}) {
        width = test.width;
        height = test.height;
        ASSERT_TRUE(gui->adjust_size(plugin, &width, &height));
        EXPECT_EQ(width, test.adjustedWidth) << test.width;
        EXPECT_EQ(height, test.adjustedHeight) << test.height;
    }
    EXPECT_TRUE(gui->can_resize(plugin));
    clap_gui_resize_hints_t hints{};
    ASSERT_TRUE(gui->get_resize_hints(plugin, &hints));
    EXPECT_TRUE(hints.can_resize_horizontally && hints.can_resize_vertically);
    EXPECT_FALSE(hints.preserve_aspect_ratio);
    EXPECT_TRUE(gui->set_size(plugin, 1000, 700));
    for (auto const& [refusedWidth, refusedHeight] :
         {std::pair{10u, 10u}, std::pair{639u, 700u}, std::pair{1000u, 1601u}, std::pair{2561u, 400u}}) {
        EXPECT_FALSE(gui->set_size(plugin, refusedWidth, refusedHeight)) << refusedWidth << "x" << refusedHeight;
    }
    ASSERT_TRUE(gui->get_size(plugin, &width, &height));
    EXPECT_EQ(width, 1000u) << "a refused size leaves the size as it was";
    EXPECT_EQ(height, 700u);
    clap_window_t const other{CLAP_WINDOW_API_WIN32, {.win32 = nullptr}};
    EXPECT_FALSE(gui->set_parent(plugin, &other));
    EXPECT_FALSE(gui->set_transient(plugin, &nowhere));
    gui->destroy(plugin);
}

TEST_F(EditorWindow, OpensInTheHostsWindowAndAgainAfterDestroy) {
    ASSERT_NE(gui, nullptr);
    kv::test::HostWindow window;
    ASSERT_TRUE(window.ok());

    ASSERT_TRUE(openIn(window));
    EXPECT_TRUE(tickUntil(window, [&] { return window.viewableChildren() == 1; }))
        << "the editor shows in the host's window";
    EXPECT_TRUE(tickUntil(window, [] {
        return pluginLog().find("Window opened (1st time)") != std::string::npos;
    })) << pluginLog();

    gui->destroy(plugin);
    EXPECT_TRUE(tickUntil(window, [&] { return window.children() == 0; }));
    ASSERT_TRUE(openIn(window));
    EXPECT_TRUE(tickUntil(window, [] {
        return pluginLog().find("Window opened (2nd time)") != std::string::npos;
    })) << pluginLog();
    ASSERT_TRUE(gui->hide(plugin));
    gui->destroy(plugin);
}

// A host closes the editor and then its own window, which took the editor's windows with
// it; the next editor, in a new window, must open as the first did, and the host live on.
TEST_F(EditorWindow, OpensInANewWindowAfterTheHostDestroyedTheLast) {
    ASSERT_NE(gui, nullptr);
    std::size_t const logged = pluginLog().size();
    auto const opened = [logged](char const* ordinal) {
        return [logged, ordinal] {
            std::string const line = std::string("Window opened (") + ordinal + " time)";
            return pluginLog().find(line, logged) != std::string::npos;
        };
    };
    {
        kv::test::HostWindow first;
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(openIn(first));
        EXPECT_TRUE(tickUntil(first, opened("1st"))) << pluginLog();
        gui->destroy(plugin);
    }
    kv::test::HostWindow second;
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(openIn(second));
    EXPECT_TRUE(tickUntil(second, opened("2nd"))) << pluginLog();
    EXPECT_TRUE(tickUntil(second, [&] { return second.viewableChildren() == 1; }));
    gui->destroy(plugin);
}

// Hosts often make and embed the editor before the user opens it: by then the page has
// loaded and drawn its rig behind the background, and `show` has nothing left to wait for.
TEST_F(EditorWindow, ThePageIsReadyBeforeTheHostShowsIt) {
    ASSERT_NE(gui, nullptr);
    kv::test::HostWindow window;
    ASSERT_TRUE(window.ok());
    clap_window_t const parent{CLAP_WINDOW_API_X11, {.x11 = window.id()}};
    std::size_t const logged = pluginLog().size();
    auto const reportedReady = [logged] {
        return pluginLog().find("Window opened (1st time)", logged) != std::string::npos;
    };

    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE(gui->set_parent(plugin, &parent));
    EXPECT_TRUE(tickUntil(window, reportedReady)) << "the page reports its first frame unshown\n"
                                                  << pluginLog();
    ASSERT_TRUE(gui->show(plugin));
    EXPECT_TRUE(tickUntil(window, [&] { return window.viewableChildren() == 1; }));
    gui->destroy(plugin);
}

}  // namespace
