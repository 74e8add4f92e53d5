// The plug-in's editor in the test host's own X11 window on a private Xvfb, with and without
// a window manager. The test host runs no GLib loop: the plug-in's tick must pump GTK and
// the web view itself.

#include <clap/ext/gui.h>
#include <clap/ext/params.h>
#include <clap/ext/timer-support.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClapTestHost.h"
#include "HostWindow.h"
#include "PrivateXvfb.h"
#include "WindowManager.h"
#include "kv/plugin/Parameters.h"

namespace {

using kv::test::ClapTestHost;
using kv::test::HostWindow;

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
        // Room for three editors side by side, each in a host window of the smallest size.
        if (server == nullptr) server = std::make_unique<kv::test::PrivateXvfb>("2100x900x24");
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
    bool tickUntil(kv::test::HostWindow& window, std::function<bool()> const& done,
                   std::chrono::seconds limit = std::chrono::seconds(180)) const {
        auto const end = std::chrono::steady_clock::now() + limit;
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
        EXPECT_FALSE(gui->set_size(plugin, refusedWidth, refusedHeight))
            << refusedWidth << "x" << refusedHeight;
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

// A host that resizes the editor, smaller or larger, gets a window of exactly that size,
// which never reaches past the host's own window.
TEST_F(EditorWindow, SetSizeGivesExactlyTheSizeBothWays) {
    ASSERT_NE(gui, nullptr);
    HostWindow window;
    ASSERT_TRUE(window.ok());
    ASSERT_TRUE(openIn(window));
    EXPECT_TRUE(tickUntil(window, [] {
        return pluginLog().find("Window opened (1st time)") != std::string::npos;
    })) << pluginLog();
    struct Size {
        int width, height;
    };
    for (Size const size :
         {Size{700, 450}, Size{1200, 800}, Size{640, 400}, Size{961, 617}, Size{960, 600}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        window.resize(size.width, size.height);
        ASSERT_TRUE(gui->set_size(plugin, static_cast<std::uint32_t>(size.width),
                                  static_cast<std::uint32_t>(size.height)));
        kv::test::WindowGeometry const wanted{0, 0, size.width, size.height};
        std::optional<kv::test::WindowGeometry> seen;
        // GTK sizes the window within a few ticks; a size it never reaches shows within seconds.
        EXPECT_TRUE(tickUntil(
            window, [&] { return (seen = window.childGeometry()) == wanted; }, std::chrono::seconds(15)))
            << "the editor's window is " << (seen ? seen->width : -1) << "x" << (seen ? seen->height : -1);
    }
    gui->destroy(plugin);
}

/// One track of a host: an instance with a host record and a window of its own, the
/// window in column `column` of a row, playing a held note so that its editor has levels
/// to show. Its editor opens at the smallest size, so three fit side by side.
class Track {
public:
    explicit Track(int column) : window(column * (width + 20), 0, width, height) {
        plugin = kv::test::clapFactory()->create_plugin(kv::test::clapFactory(), &host.host,
                                                        "audio.korvel.instrument");
        if (plugin == nullptr || !plugin->init(plugin)) return;
        gui = static_cast<clap_plugin_gui_t const*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        timer = static_cast<clap_plugin_timer_support_t const*>(
            plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
        active = plugin->activate(plugin, 48000.0, 1, frames) && plugin->start_processing(plugin);
        pending.header = {sizeof(pending), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0};
        pending.note_id = -1;
        pending.port_index = 0;
        pending.channel = 0;
        pending.key = 40;
        pending.velocity = 1.0;
        toSend = &pending.header;
    }
    ~Track() {
        if (plugin == nullptr) return;
        close();
        if (active) {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
        }
        plugin->destroy(plugin);
    }
    Track(Track const&) = delete;
    Track& operator=(Track const&) = delete;

    bool ok() const { return gui != nullptr && timer != nullptr && active && window.ok(); }

    testing::AssertionResult open() {
        clap_window_t const parent{CLAP_WINDOW_API_X11, {.x11 = window.id()}};
        if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) return testing::AssertionFailure() << "create";
        opened = true;
        if (!gui->set_size(plugin, width, height)) return testing::AssertionFailure() << "set_size";
        if (!gui->set_parent(plugin, &parent)) return testing::AssertionFailure() << "set_parent";
        if (!gui->show(plugin)) return testing::AssertionFailure() << "show";
        return testing::AssertionSuccess();
    }
    void close() {
        if (opened) gui->destroy(plugin);
        opened = false;
    }
    /// Open and not hidden: an editor whose page should draw.
    bool isShown() const { return opened && !hidden; }
    void hide() { hidden = gui->hide(plugin); }
    void show() { hidden = !gui->show(plugin); }
    /// The host resizes its window and the editor in it.
    bool resize(std::uint32_t newWidth, std::uint32_t newHeight) {
        window.resize(static_cast<int>(newWidth), static_cast<int>(newHeight));
        return gui->set_size(plugin, newWidth, newHeight);
    }

    /// What a host does between two of its timer's calls: plays a block, then the timer.
    void tick() {
        std::array<float, frames> left{}, right{};
        std::array<float*, 2> channels{left.data(), right.data()};
        clap_audio_buffer_t output{};
        output.data32 = channels.data();
        output.channel_count = 2;
        clap_input_events_t const in{this,
                                     [](clap_input_events_t const* list) -> std::uint32_t {
                                         return static_cast<Track const*>(list->ctx)->toSend != nullptr ? 1
                                                                                                        : 0;
                                     },
                                     [](clap_input_events_t const* list, std::uint32_t) {
                                         return static_cast<Track const*>(list->ctx)->toSend;
                                     }};
        clap_output_events_t const out{
            nullptr, [](clap_output_events_t const*, clap_event_header_t const*) { return true; }};
        clap_process_t process{};
        process.steady_time = -1;
        process.frames_count = frames;
        process.audio_outputs = &output;
        process.audio_outputs_count = 1;
        process.in_events = &in;
        process.out_events = &out;
        plugin->process(plugin, &process);
        toSend = nullptr;
        timer->on_timer(plugin, host.timerId);
        window.pump();
    }

    /// The host moves Output Gain, between 0 dB and well below, in the next block.
    void moveOutputGain() {
        gainLow = !gainLow;
        gain = kv::test::paramValue(kv::host::parameters::clapIdOf(1), gainLow ? 0.2 : 0.5);
        toSend = &gain.header;
    }

    /// The window's middle row shows something besides black and the editor's background.
    bool showsPage() {
        std::vector<std::uint32_t> const shown = window.pixels();
        for (std::size_t x = 0; x < width && shown.size() == std::size_t{width} * height; ++x) {
            std::uint32_t const pixel = shown[(height / 2) * width + x];
            if (pixel != 0 && pixel != 0x0c0b0aU) return true;
        }
        return false;
    }

    static constexpr std::uint32_t width = 640;
    static constexpr std::uint32_t height = 400;
    static constexpr std::uint32_t frames = 512;
    ClapTestHost host;
    HostWindow window;

private:
    clap_plugin_t const* plugin = nullptr;
    clap_plugin_gui_t const* gui = nullptr;
    clap_plugin_timer_support_t const* timer = nullptr;
    bool active = false;
    bool opened = false;
    bool hidden = false;
    bool gainLow = false;
    clap_event_note_t pending{};
    clap_event_param_value_t gain{};
    clap_event_header_t const* toSend = nullptr;
};

using Tracks = std::vector<std::unique_ptr<Track>>;

/// Ticks every track, as a host's main thread does, until `done` holds (asked every few
/// rounds: reading a window's pixels takes a while) or `limit` passes.
bool tickTracksUntil(Tracks& tracks, std::function<bool()> const& done, std::chrono::seconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    for (int round = 0;; ++round) {
        if (round % 8 == 0 && done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        for (auto& track : tracks) track->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// The track's editor draws anew after its Output Gain moves (its levels move), while
/// every track plays and ticks.
testing::AssertionResult redraws(Tracks& tracks, std::size_t index) {
    Track& track = *tracks[index];
    std::vector<std::uint32_t> const before = track.window.pixels();
    track.moveOutputGain();
    // A sanitized web view is slow; a frozen one never draws.
    if (tickTracksUntil(
            tracks, [&] { return kv::test::changedPixels(before, track.window.pixels()) > 0; },
            std::chrono::seconds(60)))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the editor of track " << index << " drew nothing";
}

/// Every shown editor redraws.
void expectShownEditorsRedraw(Tracks& tracks, std::string const& when) {
    for (std::size_t index = 0; index < tracks.size(); ++index)
        if (tracks[index]->isShown()) {
            EXPECT_TRUE(redraws(tracks, index)) << when;
        }
}

// Each editor is its own: opening one after another, hiding one, resizing one, and closing
// the first or the last leaves every other editor of the process drawing, on a bare X
// server and under a window manager alike.
TEST_F(EditorWindow, EditorsSideBySideEachKeepDrawing) {
    for (bool const managed : {false, true}) {
        SCOPED_TRACE(managed ? "under a window manager" : "without a window manager");
        std::optional<kv::test::WindowManager> manager;
        if (managed) {
            manager.emplace();
            ASSERT_TRUE(manager->ok()) << manager->why();
        }
        Tracks tracks;
        for (int column = 0; column < 3; ++column) {
            tracks.push_back(std::make_unique<Track>(column));
            Track& track = *tracks.back();
            ASSERT_TRUE(track.ok());
            ASSERT_TRUE(track.open());
            ASSERT_TRUE(tickTracksUntil(
                tracks, [&] { return track.showsPage(); }, std::chrono::seconds(180)))
                << "editor " << column << " shows its page";
            expectShownEditorsRedraw(tracks, std::to_string(column + 1) + " editors open");
        }
        tracks[1]->hide();
        expectShownEditorsRedraw(tracks, "the middle one hidden");
        tracks[1]->show();
        ASSERT_TRUE(tracks[0]->resize(Track::width, Track::height + 100));
        expectShownEditorsRedraw(tracks, "the middle one shown again, the first resized");
        tracks.front()->close();
        expectShownEditorsRedraw(tracks, "the first closed");
        tracks.back()->close();
        expectShownEditorsRedraw(tracks, "the first and the last closed");
        tracks.clear();
    }
}

}  // namespace
