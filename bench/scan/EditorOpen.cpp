// How soon the plug-in's editor shows its page, and how long opening it holds the host's
// main thread: each round starts fresh processes (and fresh data folders, so every open is
// a first one) that load a plug-in file, make an instance, and open the editor in an X11
// window of their own as a host does (create, set_parent, show at once), then run the
// host's timer until the editor's log line "Window opened (1st time)" gives the page's
// times since its session began: shown (the page seen, or the session's fallback for a
// page slow to report), first paint and interactive (those two count from the page's
// document's start, which comes only once the web view's processes have started). "On
// screen" is this program's own clock from create (or from a late `show`, below) until
// the window's pixels show the page (a row across its middle holds a colour that is
// neither the window's black nor the editor's background): what a user waits, loading the
// editor file and starting GTK included. "Logged" is the same clock until that line
// reaches the log file, which the log writes out a few times a second. "create",
// "set_parent" and "show" are how long each of those calls held the host's thread ("cpu":
// the thread's processor time in create, which a machine busy with other work inflates
// less), and "tick" the longest timer call until the page was on screen.
// Each round opens the editor twice, in two processes: "cold", the instance never
// activated (nothing loaded ahead), and "active", the instance activated and its timer run
// for three seconds first, as in a host where a track plays before its editor is opened.
// The files given are measured in turn, round after round:
//   kv_editor_open [rounds] Korvel.clap [other.clap ...]
// It needs DISPLAY (Xvfb will do). With KV_EDITOR_SHOW_AFTER set to a number of
// milliseconds, `show` comes that long after set_parent, the host's timer running
// meanwhile, as when a host makes the editor before the user opens it (a page shown
// before `show` counts as on screen at once). With KV_EDITOR_SHOT set to a file name,
// each round also writes what the window shows once the page is interactive, as a PPM
// picture; with KV_EDITOR_PLUGIN set to a plug-in id, that plug-in of the file is
// opened, else the first.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <clap/entry.h>
#include <clap/ext/gui.h>
#include <clap/ext/timer-support.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostWindow.h"
#include "PluginFile.h"
#include "Rounds.h"
#include "../ToolUsage.h"

namespace {

namespace fs = std::filesystem;

clap_id timerId = CLAP_INVALID_ID;

clap_host_timer_support_t const timers{
    .register_timer =
        [](clap_host_t const*, std::uint32_t, clap_id* id) {
            timerId = 1;
            *id = timerId;
            return true;
        },
    .unregister_timer =
        [](clap_host_t const*, clap_id) {
            timerId = CLAP_INVALID_ID;
            return true;
        },
};

/// The milliseconds after `name` in the log line, or -1.
double timeIn(std::string const& line, std::string const& name) {
    std::size_t const at = line.find(name + " ");
    if (at == std::string::npos) return -1.0;
    return std::atof(line.c_str() + at + name.size() + 1);
}

/// Whether the row across the window's middle shows anything but the window's own black
/// and the editor's background, which is all it holds until the page shows.
bool pageOnScreen(Display* display, unsigned long window) {
    constexpr unsigned long editorBackground = 0x0c0b0a;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.width <= 0) return false;
    XImage* image = XGetImage(display, window, 0, attributes.height / 2,
                              static_cast<unsigned>(attributes.width), 1, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool shows = false;
    for (int x = 0; x < attributes.width && !shows; ++x) {
        unsigned long const pixel = XGetPixel(image, x, 0) & 0xffffff;
        shows = pixel != 0 && pixel != editorBackground;
    }
    XDestroyImage(image);
    return shows;
}

/// Writes the window's pixels to `file` as a binary PPM.
void writeShot(unsigned long window, char const* file) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
        std::ofstream out(file, std::ios::binary);
        out << "P6\n" << attributes.width << " " << attributes.height << "\n255\n";
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x) {
                unsigned long const pixel = XGetPixel(image, x, y);
                char const rgb[3] = {static_cast<char>((pixel >> 16) & 0xff),
                                     static_cast<char>((pixel >> 8) & 0xff), static_cast<char>(pixel & 0xff)};
                out.write(rgb, 3);
            }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
}

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/// This thread's processor time so far, in ms.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

/// How long calls held this thread, in ms: on the clock, and on the processor (what a
/// busy machine inflates less).
struct Held {
    double wall = 0.0;
    double cpu = 0.0;
};

/// Runs `call`, adding how long it held this thread to `held`; what it returns.
template <class Call>
auto timed(Held& held, Call const& call) {
    auto const from = Clock::now();
    double const cpuFrom = threadCpuMs();
    auto const result = call();
    held.wall += msBetween(from, Clock::now());
    held.cpu += threadCpuMs() - cpuFrom;
    return result;
}

/// One round, in the child: prints "shown firstPaint interactive onScreen logged create
/// createCpu setParent show longestTick" in ms. `active`: the instance is activated and its timer
/// runs for a while before the editor is made.
int measure(char const* file, bool active) {
    kv::test::HostWindow window;
    if (!window.ok()) return std::fprintf(stderr, "no X display\n"), 1;
    // A connection of its own for reading pixels, apart from the window's event queue; like
    // the window's, it may take a few tries on a busy server.
    std::unique_ptr<Display, int (*)(Display*)> pixels(nullptr, XCloseDisplay);
    for (int attempt = 0; attempt < 20 && !pixels; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pixels.reset(XOpenDisplay(nullptr));
    }
    if (!pixels) return std::fprintf(stderr, "no X display to read pixels from\n"), 1;
    void* const library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), 1;
    auto const* entry = static_cast<clap_plugin_entry_t const*>(dlsym(library, "clap_entry"));
    if (entry == nullptr || !entry->init(file)) return 1;
    auto const* factory =
        static_cast<clap_plugin_factory_t const*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    clap_plugin_descriptor_t const* descriptor = factory->get_plugin_descriptor(factory, 0);
    if (char const* wanted = std::getenv("KV_EDITOR_PLUGIN"); wanted != nullptr)
        for (std::uint32_t i = 0; i < factory->get_plugin_count(factory); ++i)
            if (std::strcmp(factory->get_plugin_descriptor(factory, i)->id, wanted) == 0)
                descriptor = factory->get_plugin_descriptor(factory, i);
    if (descriptor == nullptr) return 1;

    clap_host_t const host = kv::bench::timingHost("kv_editor_open", &timers);
    clap_plugin_t const* plugin = factory->create_plugin(factory, &host, descriptor->id);
    if (plugin == nullptr || !plugin->init(plugin)) return 1;
    auto const* gui = static_cast<clap_plugin_gui_t const*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    auto const* timer = static_cast<clap_plugin_timer_support_t const*>(
        plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
    if (gui == nullptr || timer == nullptr) return std::fprintf(stderr, "no editor\n"), 1;
    if (active) {
        if (!plugin->activate(plugin, 48000.0, 32, 512)) return std::fprintf(stderr, "no activate\n"), 1;
        for (auto const until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
            timer->on_timer(plugin, timerId);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    }

    clap_window_t const parent{CLAP_WINDOW_API_X11, {.x11 = window.id()}};
    Held creating;
    Held parenting;
    Held showing;
    double longestTick = 0.0;
    auto const createdAt = Clock::now();
    if (!timed(creating, [&] { return gui->create(plugin, CLAP_WINDOW_API_X11, false); }) ||
        !timed(parenting, [&] { return gui->set_parent(plugin, &parent); }))
        return std::fprintf(stderr, "the editor did not open\n"), 1;

    fs::path const log = fs::path(std::getenv("XDG_DATA_HOME")) / "Korvel" / "Logs" / "korvel.log";
    char const* const showAfter = std::getenv("KV_EDITOR_SHOW_AFTER");
    auto const showAt = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(showAfter != nullptr ? std::atoi(showAfter) : 0);
    auto const end = showAt + std::chrono::seconds(60);
    std::optional<std::chrono::steady_clock::time_point> shownAt;
    std::optional<std::chrono::steady_clock::time_point> seenAt;
    std::optional<std::chrono::steady_clock::time_point> paintedAt;
    std::string line;
    while (std::chrono::steady_clock::now() < end) {
        if (!shownAt && std::chrono::steady_clock::now() >= showAt) {
            if (!timed(showing, [&] { return gui->show(plugin); }))
                return std::fprintf(stderr, "the editor did not show\n"), 1;
            shownAt = std::chrono::steady_clock::now();
        }
        Held tick;
        timed(tick, [&] {
            timer->on_timer(plugin, timerId);
            return true;
        });
        if (!paintedAt) longestTick = std::max(longestTick, tick.wall);
        window.pump();
        if (!paintedAt && pageOnScreen(pixels.get(), window.id()))
            paintedAt = std::chrono::steady_clock::now();
        std::ifstream stream(log, std::ios::binary);
        std::string const text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        std::size_t const at = text.find("Window opened (1st time)");
        if (at != std::string::npos) {
            if (!seenAt) seenAt = std::chrono::steady_clock::now();
            line = text.substr(at, text.find('\n', at) - at);
            if (shownAt && paintedAt && line.find("interactive") != std::string::npos) break;
        }
        // A host's timer runs at 30 Hz or faster.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (char const* shot = std::getenv("KV_EDITOR_SHOT"); shot != nullptr && !line.empty()) {
        // A few more frames, so that what the page drew reaches the server.
        for (int i = 0; i < 200; ++i) {
            timer->on_timer(plugin, timerId);
            window.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        writeShot(window.id(), shot);
    }
    gui->destroy(plugin);
    if (active) plugin->deactivate(plugin);
    plugin->destroy(plugin);
    entry->deinit();
    if (line.empty()) return std::fprintf(stderr, "the page never reported\n"), 1;
    if (!paintedAt) return std::fprintf(stderr, "the page never showed\n"), 1;
    // The user waits from asking for the editor: its creation when it shows at once.
    auto const asked = showAfter != nullptr && shownAt ? *shownAt : createdAt;
    auto const since = [asked](std::optional<std::chrono::steady_clock::time_point> at) {
        return at ? std::max(0.0, std::chrono::duration<double, std::milli>(*at - asked).count()) : -1.0;
    };
    std::printf("%f %f %f %f %f %f %f %f %f %f\n", timeIn(line, "shown"), timeIn(line, "first paint"),
                timeIn(line, "interactive"), since(paintedAt), since(seenAt), creating.wall, creating.cpu,
                parenting.wall, showing.wall, longestTick);
    std::fflush(stdout);
    return 0;
}

/// One open's figures in ms.
struct Open {
    double shown = 0, firstPaint = 0, interactive = 0, onScreen = 0, logged = 0;
    double create = 0, createCpu = 0, setParent = 0, show = 0, longestTick = 0;
};

/// A round: a first open in a cold process and one in a process with an active instance.
struct Round {
    Open cold, active;
};

bool runOpen(char const* self, char const* file, bool active, Open& open) {
    std::string folder = (fs::temp_directory_path() / "kv-editor-open-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return false;
    std::error_code made;
    for (char const* sub : {"/data", "/config", "/cache"}) fs::create_directories(folder + sub, made);
    std::string const data = folder + "/data", config = folder + "/config", cache = folder + "/cache";
    std::optional<std::string> const output =
        kv::bench::childOutput(self, {file, active ? "active" : "cold"}, [&] {
            setenv("XDG_DATA_HOME", data.c_str(), 1);
            setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            setenv("HOME", folder.c_str(), 1);
        });
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return output &&
           std::sscanf(output->c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &open.shown,
                       &open.firstPaint, &open.interactive, &open.onScreen, &open.logged, &open.create,
                       &open.createCpu, &open.setParent, &open.show, &open.longestTick) == 10;
}

bool runRound(char const* self, char const* file, Round& round) {
    return runOpen(self, file, false, round.cold) && runOpen(self, file, true, round.active);
}

}  // namespace

int main(int argc, char** argv) {
    if (kv::bench::answeredHelp(argc, argv,
                                "usage: kv_editor_open [rounds] file.clap [file.clap ...]\n"
                                "Opens each plug-in's editor in fresh processes (5 rounds by default), once cold\n"
                                "and once after the instance has been active, and prints the medians of the\n"
                                "editor's create, show and first-paint times.\n"))
        return 0;
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return measure(argv[2], std::strcmp(argv[3], "active") == 0);
    std::optional<kv::bench::Rounds<Round>> const measured =
        kv::bench::runRounds<Round>(argc, argv, 5, runRound);
    if (!measured) return 2;
    std::printf("%-44s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n", "file, instance (medians, ms)", "shown",
                "paint", "inter.", "screen", "logged", "create", "cpu", "parent", "show", "tick");
    for (std::size_t file = 0; file < measured->files.size(); ++file)
        for (auto const& [name, which] :
             {std::pair{"cold", &Round::cold}, std::pair{"active", &Round::active}}) {
            std::vector<double> medians;
            for (double Open::*field :
                 {&Open::shown, &Open::firstPaint, &Open::interactive, &Open::onScreen, &Open::logged,
                  &Open::create, &Open::createCpu, &Open::setParent, &Open::show, &Open::longestTick})
                medians.push_back(measured->median(
                    file, [which, field](Round const& round) { return round.*which.*field; }));
            std::string const label = std::string(measured->files[file]) + ", " + name;
            std::printf("%-44s", label.c_str());
            for (double const median : medians) std::printf(" %7.0f", median);
            std::printf("\n");
        }
    return 0;
}
