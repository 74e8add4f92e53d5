/*
 * Checks how a session routes its requests and what it records and tells about the opening of its
 * window. A request goes to the host's extra handler first, then to the session's own requests and
 * last to the engine's endpoint. A window is shown either by the page's "app.startup" report or,
 * for a loaded page that stays silent, by the tick after 1500 ms. The times of an opening belong
 * to the session, while the core keeps the first ones across sessions and reloads, so several
 * tests compare the two.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "UiSessionHarness.h"
#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"
#include "kv/host/UiSession.h"
#include "kv/webview/LicencesText.h"

namespace {

using kv::json;
using kv::host::PluginCore;
using kv::host::PluginKind;
using kv::host::UiSession;
using kv::host::UiSessionOptions;
using kv::test::Replies;

// Counts among the last 400 lines of the log. Comparing the end leaves room for whatever the
// logger puts before a message and makes sure nothing follows it.
std::size_t sessionLogLinesEndingWith(PluginCore const& core, std::string const& text) {
    std::vector<std::string> const lines = core.logger->recent(400);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](std::string const& line) { return line.ends_with(text); }));
}

std::size_t sessionLogLinesHolding(PluginCore const& core, std::string const& text) {
    std::vector<std::string> const lines = core.logger->recent(400);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](std::string const& line) {
        return line.find(text) != std::string::npos;
    }));
}

// For requests that are answered inside the call: the main loop is not run, so a later reply
// counts as missing.
json askSession(UiSession& session, std::string const& name, json const& argument = json::object()) {
    Replies replies;
    session.request(name, argument, replies.collect());
    EXPECT_EQ(replies.values.size(), 1u) << name;
    return replies.values.empty() ? json() : replies.values.front();
}

TEST(UiSession, RoutesExtraHandlerThenOwnRequestsThenEndpoint) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    std::vector<std::string> seen;
    UiSessionOptions options;
    options.hostName = "standalone";
    // Returning true means the handler has replied and the request goes no further; false passes
    // it on. The name is noted first, so the list also holds the requests that were not taken.
    options.extraHandler = [&](std::string_view name, json const&, UiSessionOptions::Reply& reply) {
        seen.emplace_back(name);
        if (name != "audio.get" && name != "app.licences") return false;
        reply(json{{"ok", true}, {"value", "from the host"}});
        return true;
    };
    UiSession session(core, std::move(options));
    EXPECT_EQ(askSession(session, "audio.get")["value"], "from the host");
    // The session could answer this one itself, as the next test shows, so the host's value proves
    // that the handler goes first.
    EXPECT_EQ(askSession(session, "app.licences", 42)["value"], "from the host");
    // Before "engine.connect" the endpoint serves nothing, so an answer proves the session's.
    EXPECT_EQ(askSession(session, "match.get")["ok"], true);
    EXPECT_EQ(askSession(session, "app.startup", json::array()),
              (json{{"ok", true}, {"value", json::object()}}));
    // Neither the handler nor the session knows this request, so it reaches the endpoint, which
    // refuses it because nothing has connected.
    EXPECT_EQ(askSession(session, "preset.list")["ok"], false);
    // The handler was offered all five, including those it left to others.
    EXPECT_EQ(seen, (std::vector<std::string>{"audio.get", "app.licences", "match.get", "app.startup",
                                              "preset.list"}));
}

TEST(UiSession, WithoutExtraHandlerTheEndpointRefusesAppRequests) {
    PluginCore core(PluginKind::instrument, "CLAP", "");
    UiSession session(core, UiSessionOptions{"plugin", json::object(), {}, {}, {}, {}});
    json const audio = askSession(session, "audio.get");
    EXPECT_EQ(audio["ok"], false);
    EXPECT_FALSE(audio["error"].get<std::string>().empty());
    // The argument plays no part in this request: null, a number and an unknown member all give
    // the same text.
    for (json const& argument : {json(), json(7), json::object({{"x", 1}})}) {
        json const licences = askSession(session, "app.licences", argument);
        EXPECT_EQ(licences["ok"], true);
        EXPECT_EQ(licences["value"]["text"], std::string(kv::notices::licencesText()));
    }
    EXPECT_EQ(askSession(session, "feedback.send", {{"kind", "bug"}}),
              (json{{"ok", false}, {"error", "this build of Korvel has no server to send feedback to"}}));
    EXPECT_EQ(askSession(session, "unknown.thing")["ok"], false);
}

TEST(UiSession, HostInfoTakesTheHostsFeatures) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    UiSessionOptions options;
    options.hostName = "standalone";
    // The host's features are laid over the session's own capabilities. A name the session does
    // not know, such as "newThing", is added with its value, even one that is not a boolean.
    options.features = {{"toneMatch", false}, {"mixer", true}, {"newThing", 7}};
    UiSession session(core, std::move(options));
    kv::HostInfo const info = session.hostInfo();
    EXPECT_EQ(info.host, "standalone");
    EXPECT_EQ(info.format, "Standalone");
    // No audio has been started on this core, so rate and block size are still zero.
    EXPECT_EQ(info.sampleRate, 0.0);
    EXPECT_EQ(info.blockSize, 0u);
    // The whole object is compared, so a capability added to the session has to be added here as
    // well.
    json const expected = {
        {"audioSettings", false}, {"calibration", false}, {"nativeMenu", false},  {"recorder", false},
        {"catcher", false},       {"backing", false},     {"practiceLog", false}, {"practiceExport", false},
        {"toneMatch", false},     {"exportAudio", true},  {"updater", false},     {"licences", true},
        {"feedback", false},      {"mixer", true},        {"inputChoice", false}, {"audioInput", true},
        {"newThing", 7}};
    EXPECT_EQ(info.capabilities, expected);
    // The same capability is false for an instrument, so it comes from the kind of the core and
    // not from the host's options.
    PluginCore instrument(PluginKind::instrument, "CLAP", "");
    UiSession editor(instrument, UiSessionOptions{"plugin", json::object(), {}, {}, {}, {}});
    EXPECT_EQ(editor.hostInfo().capabilities["audioInput"], false) << "an instrument has no audio input";
}

TEST(UiSession, SessionsCountUpAndOnlyTheFirstRecordsTheOpening) {
    PluginCore core(PluginKind::instrument, "CLAP", "");
    double firstOpened = -1.0;
    {
        // The inner block ends this session before the next begins. The count still goes on to 2,
        // because it is kept in the core.
        UiSession first(core, UiSessionOptions{"plugin", json::object(), {}, {}, {}, {}});
        EXPECT_EQ(first.editorOpening().number, 1);
        // The time of the web view is there as soon as the constructor has returned.
        EXPECT_TRUE(first.editorOpening().webViewMade.has_value());
        firstOpened = core.startup.editorOpenedMs.load();
        EXPECT_GE(firstOpened, 0.0);
    }
    UiSession second(core, UiSessionOptions{"plugin", json::object(), {}, {}, {}, {}});
    EXPECT_EQ(second.editorOpening().number, 2);
    EXPECT_EQ(core.sessionCount, 2);
    // Had the second session recorded its opening in the core too, this time would be a later one.
    EXPECT_EQ(core.startup.editorOpenedMs.load(), firstOpened);
}

TEST(UiSession, StartupReportRecordsPaintTimesOnceAndLogs) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    int shownCalls = 0;
    UiSessionOptions options;
    options.hostName = "standalone";
    options.pageShown = [&] { ++shownCalls; };
    UiSession session(core, std::move(options));
    // The page counts its times from the making of the web view, so the session adds this offset:
    // a first paint at 100 is kept as 100 plus the offset.
    double const base = *session.editorOpening().webViewMade;

    // The collector belongs to a temporary that is gone after this statement, so this form suits
    // only a request that is answered inside the call.
    session.request("app.startup", {{"firstPaint", 100.0}, {"interactive", 150}}, Replies().collect());
    EXPECT_EQ(shownCalls, 1);
    ASSERT_TRUE(session.editorOpening().shown.has_value());
    EXPECT_DOUBLE_EQ(*session.editorOpening().firstPaint, 100.0 + base);
    EXPECT_DOUBLE_EQ(*session.editorOpening().interactive, 150.0 + base);
    double const paint = core.startup.firstPaintMs.load();
    double const interactive = core.startup.interactiveMs.load();
    // The core counts from an earlier moment than the page, so its value is above the 100 that was
    // sent.
    EXPECT_GT(paint, 100.0);
    EXPECT_EQ(sessionLogLinesHolding(core, "Startup: "), 1u);
    EXPECT_EQ(sessionLogLinesHolding(core, "Window opened (1st time): web view made "), 1u);

    // A reload: the core keeps its first times, the opening takes the new ones.
    session.request("app.startup", {{"firstPaint", 300.0}, {"interactive", 350.0}}, Replies().collect());
    // The reload reports again, but the window is already shown and the callback is not called a
    // second time.
    EXPECT_EQ(shownCalls, 1);
    EXPECT_EQ(core.startup.firstPaintMs.load(), paint);
    EXPECT_EQ(core.startup.interactiveMs.load(), interactive);
    EXPECT_DOUBLE_EQ(*session.editorOpening().firstPaint, 300.0 + base);
    EXPECT_EQ(sessionLogLinesHolding(core, "Startup: "), 1u);
    // Each report logs a line for the opening, while the line for the core's start-up is logged
    // once.
    EXPECT_EQ(sessionLogLinesHolding(core, "Window opened (1st time): "), 2u);
    // The logged line still equals the core's report, so the reload has changed nothing in it.
    EXPECT_EQ(sessionLogLinesEndingWith(core, core.startup.report()), 1u);
}

TEST(UiSession, StartupReportWithoutNumbersStillShowsThePage) {
    // A text as the whole argument, then a text and a boolean in place of the two numbers. None of
    // them is taken as a time, not even "12".
    for (json const& argument : {json("soon"), json{{"firstPaint", "12"}, {"interactive", true}}}) {
        // A core for each pass, because sessions are counted per core and the log line below
        // expects the first opening.
        PluginCore core(PluginKind::effect, "Standalone", "");
        int shownCalls = 0;
        // The options are filled by position here, and the fifth member is pageShown; changing the
        // order of the members would affect this line.
        UiSession session(core,
                          UiSessionOptions{"standalone", json::object(), {}, {}, [&] { ++shownCalls; }, {}});
        EXPECT_EQ(askSession(session, "app.startup", argument),
                  (json{{"ok", true}, {"value", json::object()}}));
        EXPECT_EQ(shownCalls, 1);
        EXPECT_FALSE(session.editorOpening().firstPaint.has_value());
        EXPECT_FALSE(session.editorOpening().interactive.has_value());
        // -1 is the value of a time that has not been marked.
        EXPECT_EQ(core.startup.firstPaintMs.load(), -1.0);
        EXPECT_EQ(sessionLogLinesHolding(core, "Window opened (1st time): web view made "), 1u);
    }
}

TEST(UiSession, PageThatNeverLoadedIsNotShownByTheFallback) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    int shownCalls = 0;
    UiSession session(core,
                      UiSessionOptions{"standalone", json::object(), {}, {}, [&] { ++shownCalls; }, {}});
    // The main loop does not run, so the page cannot post its loaded message.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    // The 1600 ms are past the fallback time of 1500, so only the missing loaded message keeps the
    // tick from showing the page.
    session.tick(false);
    EXPECT_EQ(shownCalls, 0);
    EXPECT_FALSE(session.editorOpening().shown.has_value());
}

/// A page that has loaded but keeps its start-up report to itself (the host's handler
/// swallows it) is shown by the tick once 1500 ms have passed since the web view was made;
/// a later "app.startup" does not show it again.
TEST(UiSession, LoadedPageIsShownAfterTheFallbackTime) {
    if (kv::test::sessionDisplay().empty()) GTEST_SKIP() << "no private X server";
    PluginCore core(PluginKind::effect, "Standalone", "");
    int shownCalls = 0;
    UiSessionOptions options;
    options.hostName = "standalone";
    options.pageShown = [&] { ++shownCalls; };
    // Answers the page as the session would, so the page carries on, but the session never learns
    // of the report and the fallback has to act.
    options.extraHandler = [](std::string_view name, json const&, UiSessionOptions::Reply& reply) {
        if (name != "app.startup") return false;
        reply(json{{"ok", true}, {"value", json::object()}});
        return true;
    };
    UiSession session(core, std::move(options));
    ASSERT_TRUE(session.ok());
    // The tick is called from the condition, once for each turn of the loop: the loop brings the
    // page's loaded message and the tick compares the time.
    ASSERT_TRUE(kv::test::spinMainUntil([&] {
        session.tick(false);
        return shownCalls > 0;
    }));
    EXPECT_GT(*session.editorOpening().shown - *session.editorOpening().webViewMade, 1500.0);
    session.request("app.startup", {{"interactive", 5.0}}, Replies().collect());
    kv::test::spinMainFor(std::chrono::milliseconds(100));
    session.tick(false);
    EXPECT_EQ(shownCalls, 1);
}

TEST(UiSession, EarlyStartupReportKeepsTheFallbackFromFiring) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    int shownCalls = 0;
    UiSession session(core,
                      UiSessionOptions{"standalone", json::object(), {}, {}, [&] { ++shownCalls; }, {}});
    // A report without any times is enough to show the page.
    session.request("app.startup", json::object(), Replies().collect());
    double const shownAt = *session.editorOpening().shown;
    EXPECT_LT(shownAt, 1500.0);
    // 1700 ms go past the fallback time of 1500, with ticks and a running main loop all the while,
    // so the fallback has had its chance to fire.
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1700);
    kv::test::spinMainUntil([&] {
        session.tick(false);
        return std::chrono::steady_clock::now() >= end;
    });
    EXPECT_EQ(shownCalls, 1);
    // An unchanged time shows that the later ticks did not record the opening again.
    EXPECT_EQ(*session.editorOpening().shown, shownAt);
}

TEST(UiSession, HostSectionsReplaceThePagesHostSection) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    UiSessionOptions options;
    options.hostName = "standalone";
    // Called with the sections so that the host can add its own; here it adds one named
    // "soundCard".
    options.diagnosticsSections = [](json& sections) { sections["soundCard"] = {{"name", "dummy"}}; };
    UiSession session(core, std::move(options));
    struct Case {
        json argument;
        std::vector<std::string> sections;
    } const cases[] = {
        {json(5), {"host", "soundCard"}},
        {json{{"sections", json::array({1})}}, {"host", "soundCard"}},
        {json{{"sections", {{"host", "mine"}, {"ui", {{"view", "rig"}}}}}}, {"host", "soundCard", "ui"}},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.argument.dump());
        json const result = session.withHostSections(test.argument);
        // The members come out sorted by name and not in the order they were added, so the
        // expected lists are sorted too.
        std::vector<std::string> names;
        for (auto const& [name, value] : result["sections"].items()) names.push_back(name);
        EXPECT_EQ(names, test.sections);
        json const& host = result["sections"]["host"];
        EXPECT_EQ(host["format"], "Standalone");
        EXPECT_EQ(host["hostApplication"], "kv_uisession_tests");
        EXPECT_EQ(host["sampleRate"], 0.0);
        EXPECT_EQ(host["blockSize"], 0u);
        EXPECT_EQ(host["reportedLatencySamples"], 0u);
        EXPECT_EQ(host["startup"], core.startup.report());
        // These values depend on the machine, so only their presence is checked.
        for (char const* member : {"os", "cpu", "cores", "memoryMb"})
            EXPECT_TRUE(host.contains(member)) << member;
    }
}

}  // namespace
