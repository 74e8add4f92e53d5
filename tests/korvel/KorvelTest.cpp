// The built program end to end: a check run under a private X server, a start without a
// display, and a guitar through the app on a private JACK server, quit by SIGTERM. Every
// process is started and stopped by its id.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DesktopTestHome.h"
#include "JackEar.h"
#include "JackServer.h"
#include "JackTestClient.h"
#include "KorvelProcess.h"
#include "PrivateXvfb.h"
#include "TempHome.h"
#include "kv/app/AppAudio.h"
#include "kv/app/AppSettings.h"
#include "kv/base/Json.h"
#include "kv/host/StateText.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using kv::test::KorvelProcess;

// A file that is missing or can't be opened reads as an empty string, so callers that need content
// must check for it.
std::string contentsOf(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Unreadable settings and an absent key both give an empty string, so a check for a non-empty
// value covers both.
std::string settingOf(fs::path const& file, std::string const& key) {
    auto const entries = kv::app::AppSettings::read(contentsOf(file));
    if (!entries) return {};
    auto const found = entries->find(key);
    return found != entries->end() ? found->second : std::string();
}

/// A guitar's stand-in: 220 Hz at a quarter of full scale on every channel.
float guitarTone(std::size_t, std::uint64_t frame) noexcept {
    // Computed from the running frame number, so the wave goes on without a jump from one block to
    // the next. One cycle takes 48000 / 220, about 218 frames.
    return 0.25f * static_cast<float>(
                       std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(frame) / 48000.0));
}

// Gives each test a home folder of its own and keeps the settings, the data and the error output
// inside it, so a test can list what a run left behind. `home` is declared before the paths
// because they are built from it.
class KorvelTest : public testing::Test {
protected:
    KorvelTest() { kv::test::keepDesktopLocal(); }

    // An empty display leaves DISPLAY out altogether, which is how the tests without a display ask
    // for their case.
    std::vector<std::string> environment(std::string const& display) const {
        std::vector<std::string> variables{kv::test::desktopLeakOptions(home.path() / "leaks.supp")};
        if (!display.empty()) variables.push_back("DISPLAY=" + display);
        return variables;
    }

    /// The app with its settings set to play the "kvtest guitar" client's first channel
    /// through the JACK server's "system" output.
    KorvelProcess startOnJack(std::string const& display) const {
        // The stream is a temporary that closes at the end of this statement, so the settings are
        // completely written before the program starts and reads them.
        std::ofstream(settings) << kv::app::AppSettings::write(
            {{"audio", json{{"driver", "JACK"},
                            {"input", "kvtest guitar"},
                            {"output", "system"},
                            {"inputChannels", json::array({0})}}
                           .dump()}});
        return KorvelProcess(KV_KORVEL_PROGRAM, {"--settings", settings.string(), "--data", data.string()},
                             environment(display), errors);
    }

    kv::test::TempHome home;
    fs::path const settings = home.path() / "F.settings";
    fs::path const data = home.path() / "D";
    fs::path const errors = home.path() / "errors.txt";
};

TEST_F(KorvelTest, ACheckRunShowsThePageAndKeepsTheState) {
    kv::test::PrivateXvfb server;
    if (server.display().empty()) GTEST_SKIP() << "no X server: " << server.why();
    fs::path const output = home.path() / "output.txt";
    // "--stray" is an option the program doesn't know: the run must go on to succeed and mention
    // it in the error output.
    KorvelProcess korvel(KV_KORVEL_PROGRAM,
                         {"--no-audio", "--check", "--settings", settings.string(), "--data", data.string(),
                          "--stray"},
                         environment(server.display()), errors, output);
    ASSERT_TRUE(korvel.started());
    std::optional<int> const status = korvel.wait(std::chrono::seconds(240));
    // No status means that the program was still running after the time allowed, which is reported
    // apart from a bad exit code.
    ASSERT_TRUE(status) << "the check run did not end";
    EXPECT_EQ(*status, 0) << contentsOf(errors);
    std::string const account = contentsOf(output);
    // Each line is searched for by itself, so the program may print other lines between them.
    for (std::string const& line : {"check: settings " + settings.string() + "\n",
                                   "check: data " + data.string() + "\n", std::string("check: audio off\n"),
                                   std::string("check: the page started\n"), std::string("check: ok\n")})
        EXPECT_NE(account.find(line), std::string::npos) << line << " in:\n" << account;
    // The page opened every panel in the web view, and none of them met an error.
    std::size_t const panels = account.find("check: opened ");
    ASSERT_NE(panels, std::string::npos) << account;
    // Cuts out the one line that lists the panels, so that a panel's name elsewhere in the output
    // can't satisfy the checks below.
    std::string const opened = account.substr(panels, account.find('\n', panels) - panels);
    for (char const* panel : {"Presets", "Setlists", "Practice", "Tone match", "Takes", "Diagnostics"})
        EXPECT_NE(opened.find(panel), std::string::npos) << panel << " in: " << opened;
    EXPECT_TRUE(opened.ends_with(", no page errors")) << opened;
    EXPECT_NE(contentsOf(errors).find("korvel: ignored argument '--stray' (see --help)\n"), std::string::npos);

    auto const state = kv::host::decodeStateText(settingOf(settings, "filterState"));
    ASSERT_TRUE(state);
    // The four bytes read next must exist, and a state that is nothing but its four-letter mark
    // would be no state.
    ASSERT_GT(state->size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(state->data()), 4), "KVBL");
    EXPECT_FALSE(settingOf(settings, "window").empty());
    // The marker stands for a session in progress; left behind, it would make the next start offer
    // a recovery.
    EXPECT_FALSE(fs::exists(data / "Autosave" / "running"));
    EXPECT_TRUE(fs::exists(data / "Autosave" / "session.kvpreset")) << "the clean end saves the session";

    // Besides --data and --settings, a run writes only where the shared log, the shared
    // library and the updater keep their files, never browser storage of the web view's own.
    std::vector<std::string> elsewhere;
    for (auto const& entry : fs::recursive_directory_iterator(home.path())) {
        fs::path const relative = entry.path().lexically_relative(home.path());
        // The first part of the path tells which area a file belongs to:
        // "D/Autosave/session.kvpreset" gives "D", so the whole data folder is passed over at
        // once.
        std::string const first = relative.begin()->string();
        // Directories are skipped but still entered, so an empty folder is no finding while any
        // file inside one is looked at.
        if (entry.is_directory() || first == "D" || entry.path() == settings || entry.path() == errors ||
            entry.path() == output || first == "leaks.supp" || first == "runtime")
            continue;
        std::string const text = relative.generic_string();
        if (text.starts_with(".local/share/Korvel/") || text.starts_with(".config/Korvel/Updates/") ||
            text.starts_with(".config/pulse/"))
            continue;
        elsewhere.push_back(text);
    }
    EXPECT_TRUE(elsewhere.empty()) << testing::PrintToString(elsewhere);
    // Spelled in lower case, unlike the "Korvel" folder allowed above; the two are different
    // folders on a case-sensitive file system.
    EXPECT_FALSE(fs::exists(home.path() / ".local/share/korvel")) << "WebKit's storage";
    EXPECT_FALSE(fs::exists(home.path() / ".cache/korvel")) << "WebKit's cache";
}

TEST_F(KorvelTest, WithoutADisplayItSaysWhatWorksBeforeStartingAnything) {
    // Valid settings without entries. They must come back byte for byte, which shows that the
    // failed start didn't save its own over them.
    std::string const before = "<?xml version=\"1.0\"?>\n<PROPERTIES/>\n";
    std::string const message =
        "no display: korvel shows its page in a window and needs a graphical session; without one, run it on "
        "a virtual display (xvfb-run -a korvel --check --no-audio)\n";
    fs::path const output = home.path() / "output.txt";
    struct Case {
        std::vector<std::string> options;
        std::string printed;
    };
    for (Case const& row : {Case{{"--no-audio"}, ""}, Case{{"--check", "--no-audio"}, "check: failed: no display\n"},
                            Case{{}, ""}}) {
        // back() needs at least one element, so the row without options gets a name of its own.
        SCOPED_TRACE(row.options.empty() ? "with audio" : row.options.back());
        { std::ofstream(settings) << before; }
        std::vector<std::string> arguments = row.options;
        for (char const* more : {"--settings", settings.c_str(), "--data", data.c_str()})
            arguments.push_back(more);
        // The rows share the same output files, and the exact comparisons below hold only when
        // each run starts them empty.
        KorvelProcess korvel(KV_KORVEL_PROGRAM, arguments, environment(""), errors, output);
        ASSERT_TRUE(korvel.started());
        std::optional<int> const status = korvel.wait(std::chrono::seconds(120));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        // Nothing started: no sound card, so no library chatter before or after the message.
        EXPECT_EQ(contentsOf(errors), message);
        // Just the check run reports on standard output; the message for people goes to the error
        // output in all three rows.
        EXPECT_EQ(contentsOf(output), row.printed);
        EXPECT_EQ(contentsOf(settings), before);
        EXPECT_FALSE(fs::exists(data / "Autosave" / "running"));
    }
}

TEST_F(KorvelTest, HelpAndVersionPrintAndExitWithoutAWindow) {
    fs::path const output = home.path() / "output.txt";
    struct Case {
        char const* option;
        char const* printed;
    };
    for (Case const row : {Case{"--help", "Usage: korvel [options]\n"}, Case{"--version", "korvel 1.0.0\n"}}) {
        // The unknown option would bring a warning in a normal run. Here the error output must
        // stay empty, so help and version are answered before such warnings.
        KorvelProcess korvel(KV_KORVEL_PROGRAM, {row.option, "--unknown"}, environment(""), errors, output);
        ASSERT_TRUE(korvel.started());
        std::optional<int> const status = korvel.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status) << row.option;
        EXPECT_EQ(*status, 0) << row.option;
        // rfind with position 0 looks at the very start and nowhere else, so the help may go on
        // after its first line.
        EXPECT_EQ(contentsOf(output).rfind(row.printed, 0), 0u) << contentsOf(output);
        EXPECT_EQ(contentsOf(errors), "") << "nothing is started, so nothing is warned about";
    }
}

TEST_F(KorvelTest, AGuitarPlaysThroughTheAppOnJack) {
    // Declared first and so destroyed last: the app, the listener and the guitar are gone before
    // their server stops.
    kv::test::JackServer jack;
    ASSERT_FALSE(jack.problem()) << *jack.problem();
    kv::test::PrivateXvfb server;
    if (server.display().empty()) GTEST_SKIP() << "no X server: " << server.why();
    kv::test::JackTestClient guitar("kvtest guitar", 4, &guitarTone);
    ASSERT_TRUE(guitar.active());
    // Room for 192000 frames, four seconds at 48000 a second, while the test waits for one second
    // of sound.
    kv::test::JackEar ear("kvtest ear", 48000 * 4);
    ASSERT_TRUE(ear.active());
    KorvelProcess korvel = startOnJack(server.display());
    ASSERT_TRUE(korvel.started());

    // One deadline serves both loops below, so a slow start leaves less time for the recording
    // instead of adding to the total.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The app's ports appear only once it has opened its stream, so connecting is tried again and
    // again. The wait of zero seconds just asks whether the program has ended, which stops the
    // loop early after a crash.
    while (ear.listenTo("Korvel") == 0 && std::chrono::steady_clock::now() < until &&
           !korvel.wait(std::chrono::seconds(0)))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Connecting again is harmless, as ports that are already connected are counted too.
    ASSERT_GT(ear.listenTo("Korvel"), 0) << "korvel opened no JACK stream: " << contentsOf(errors);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the ports' first silent blocks
    // Recording is off until this call, so the half second before it is not in the samples.
    ear.restart();
    while (ear.recorded() < 48000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<float> const sound = ear.samples();
    ASSERT_GE(sound.size(), 48000u);
    float peak = 0.0f;
    double energy = 0.0;
    for (float sample : sound) {
        ASSERT_TRUE(std::isfinite(sample));
        // The peak is taken from the absolute value, so clipping on the negative side counts as
        // well.
        peak = std::max(peak, std::fabs(sample));
        energy += static_cast<double>(sample) * sample;
    }
    double const rms = std::sqrt(energy / static_cast<double>(sound.size()));
    // A low floor that tells sound from silence. The guitar's own tone has an rms of about 0.25 /
    // 1.414 = 0.18, but the rig may change the level a good deal.
    EXPECT_GT(rms, 0.001) << "the rig's sound is present";
    EXPECT_LT(peak, 0.999f) << "and not clipped";

    // The program has to catch the signal and run its normal quit steps: a process ended by the
    // signal itself would have written no settings and left its marker behind.
    korvel.signal(SIGTERM);
    std::optional<int> const status = korvel.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status) << "SIGTERM did not quit";
    EXPECT_EQ(*status, 0) << contentsOf(errors);
    EXPECT_FALSE(settingOf(settings, "filterState").empty()) << "the quit steps wrote the settings";
    EXPECT_FALSE(settingOf(settings, "audio").empty());
    EXPECT_FALSE(fs::exists(data / "Autosave" / "running"));
    EXPECT_EQ(contentsOf(errors).find("ALSA lib"), std::string::npos) << "ALSA's messages go to the log";
}

TEST_F(KorvelTest, TheAppOutlivesItsSoundServerGoingAwayAndComingBack) {
    kv::test::JackServer jack;
    ASSERT_FALSE(jack.problem()) << *jack.problem();
    kv::test::PrivateXvfb server;
    if (server.display().empty()) GTEST_SKIP() << "no X server: " << server.why();
    // Held in an optional so that the test can close this client and open a new one while the app
    // keeps running.
    std::optional<kv::test::JackTestClient> guitar(std::in_place, "kvtest guitar", 4, &guitarTone);
    KorvelProcess korvel = startOnJack(server.display());
    ASSERT_TRUE(korvel.started());
    // Whether the app's stream is in the graph, seen by a fresh listener.
    auto const playing = [&] {
        // Each call opens a new client and closes it on return. A client kept from before would be
        // tied to the server that went away, and the exact name must be free for the next call.
        // Its recording is never started, so 256 frames of storage are enough.
        kv::test::JackEar ear("kvtest ear", 256);
        return ear.active() && ear.listenTo("Korvel") > 0;
    };
    auto const eventually = [&](auto condition) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Stops early when the program has ended, as no more waiting could then make the condition
        // true.
        while (!condition() && std::chrono::steady_clock::now() < until && !korvel.wait(std::chrono::seconds(0)))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Asked once more after the loop, so the result tells how things stand now and not why the
        // loop ended.
        return condition();
    };
    ASSERT_TRUE(eventually(playing)) << "korvel opened no JACK stream: " << contentsOf(errors);

    // The server goes first, so the app loses it in the middle of playing and not after its input
    // has left in good order.
    jack.kill();
    guitar.reset();  // closed while its server is gone, which libjack survives
    std::this_thread::sleep_for(std::chrono::seconds(4));  // several of the app's checks
    ASSERT_TRUE(jack.restart()) << *jack.problem();
    // The guitar needs the new server, so it returns after the restart. The app may look in
    // between and find the server without its input.
    guitar.emplace("kvtest guitar", 4, &guitarTone);
    ASSERT_TRUE(eventually(playing)) << "korvel did not come back: " << contentsOf(errors);

    // Quitting after the outage must be as clean as without one: exit code 0 and no marker.
    korvel.signal(SIGTERM);
    std::optional<int> const status = korvel.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status) << "SIGTERM did not quit";
    EXPECT_EQ(*status, 0) << contentsOf(errors);
    EXPECT_FALSE(fs::exists(data / "Autosave" / "running")) << "the next start would offer a recovery";
    std::string logged;
    // Collects every .log file below the home folder, so the checks don't depend on where the app
    // keeps its log.
    for (auto const& entry : fs::recursive_directory_iterator(home.path()))
        if (entry.path().extension() == ".log") logged += contentsOf(entry.path());
    std::string const said = contentsOf(errors);
    auto const count = [](std::string const& text, std::string const& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // Exactly one: the loss must be reported, but not again at each later check while the server
    // is still away.
    EXPECT_EQ(count(logged, kv::app::AppAudio::lostNotice), 1u) << logged;
    // One line per state while the server stays away (gone; back without the guitar's
    // client yet), not one per second.
    EXPECT_LE(count(logged, "could not open"), 2u) << logged;
    // These are libjack's own complaints. The app's repeated attempts to connect must not fill the
    // error output with them.
    EXPECT_EQ(count(said, "Cannot connect to server"), 0u) << said;
    EXPECT_EQ(count(said, "JACK server not running"), 0u) << said;
}

}  // namespace
