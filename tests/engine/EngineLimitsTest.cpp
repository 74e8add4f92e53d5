/*
 * Holds engines to their limits on nesting depth, nodes, connections, tracks and text size, for
 * loaded sessions, committed edits and loaded presets. Each refusal is compared with its exact
 * message, and the session tests also check that the document stays as it was. Deeply nested
 * values are built and handed over inside runOnSmallStack, so the engine has to turn them down
 * with little stack to spend. Several tests run with the validator off, because the limits must
 * not depend on it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SmallStack.h"
#include "kv/document/Operation.h"
#include "kv/engine/Engine.h"
#include "kv/session/Limits.h"
#include "kv/session/Session.h"

using kv::json;
using kv::Operation;

namespace {

// About the nesting of a 300 KB file, which crashed the optimised build.
constexpr std::size_t hostileDepth = 150000;

// The registry is empty and the engine is not prepared: these tests exercise the document, not the
// audio graph.
std::unique_ptr<kv::Engine> limitsEngine(bool validate) {
    kv::EngineOptions options;
    options.validate = validate;
    return std::make_unique<kv::Engine>(kv::ModuleRegistry{}, options);
}

// Hands the error back instead of asserting, since a refusal is often the wanted result; an empty
// optional means the edit was taken.
std::optional<kv::Error> commitTo(kv::Engine& engine, std::vector<Operation> operations) {
    return engine.dispatch(kv::Intent{.kind = kv::Intent::Kind::commit,
                                      .transaction = kv::Transaction{"edit", std::move(operations)}});
}

std::string const tooDeepEdit = "the change was refused: it would nest the session more than 63 levels deep";

TEST(EngineLimits, LoadRefusesADeepSessionBeforeCopyingIt) {
    for (bool const validate : {true, false}) {
        SCOPED_TRACE(validate);
        auto engine = limitsEngine(validate);
        json const before = engine->session().root();
        kv::test::runOnSmallStack([&] {
            json session = kv::session::makeDefault();
            // Built inside the lambda, so that making the deep value, handing it over and
            // releasing it all happen on the small stack.
            session["ui"]["deep"] = kv::test::nestedArrays<json>(hostileDepth);
            std::optional<kv::Error> const refused = engine->load(std::move(session));
            // Guards the read of the message below. On failure it leaves only the lambda, so the
            // comparison with the earlier document still runs.
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->message, "the document was not loaded: the session nests its values more than 63 "
                                        "levels deep");
        });
        EXPECT_EQ(engine->session().root(), before);
    }
}

TEST(EngineLimits, EditsMayNotNestTheSessionPastTheLimit) {
    // "/ui/x" sits two levels down: a value of 61 levels reaches the limit of 63.
    struct Case {
        char const* what;
        std::vector<Operation> operations;
        bool refused;
    };
    // Two levels of path plus 61 of value make 63, which is accepted; 62 make 64, which is not.
    // Insert is tried as well as set, so both kinds of operation have to be measured.
    Case const cases[] = {
        {"a value at the limit", {Operation::set("/ui/x", kv::test::nestedArrays<json>(61))}, false},
        {"one level more", {Operation::set("/ui/x", kv::test::nestedArrays<json>(62))}, true},
        {"an inserted value", {Operation::insert("/ui/x", kv::test::nestedArrays<json>(62))}, true},
    };
    for (bool const validate : {true, false}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (validate ? " (validated)" : ""));
            // A new engine for each case, so the accepted 61 levels are not already in the
            // document when the next case runs.
            auto engine = limitsEngine(validate);
            json const before = engine->session().root();
            kv::test::runOnSmallStack([&] {
                std::optional<kv::Error> const refused = commitTo(*engine, c.operations);
                EXPECT_EQ(refused.has_value(), c.refused);
                if (refused) {
                    EXPECT_EQ(refused->message, tooDeepEdit);
                }
            });
            if (c.refused) {
                EXPECT_EQ(engine->session().root(), before);
            }
        }
        auto engine = limitsEngine(validate);
        kv::test::runOnSmallStack([&] {
            std::vector<Operation> hostile;
            // Pushed as a temporary and moved on below, because a braced vector would copy the
            // deep value out of its initializer list.
            hostile.push_back(Operation::set("/ui/x", kv::test::nestedArrays<json>(hostileDepth)));
            std::optional<kv::Error> const refused = commitTo(*engine, std::move(hostile));
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->message, tooDeepEdit);
        });
        // The value at the limit may not move one level deeper.
        ASSERT_FALSE(commitTo(*engine, {Operation::set("/ui/x", kv::test::nestedArrays<json>(61)),
                                        Operation::set("/ui/y", json::object())}));
        // The operation carries no value of its own, so the engine has to measure what it moves.
        // The 61 levels now start three levels down, at "/ui/y/z", and 3 + 61 = 64 passes the
        // limit.
        std::optional<kv::Error> const moved = commitTo(*engine, {Operation::move("/ui/x", "/ui/y/z")});
        ASSERT_TRUE(moved.has_value());
        EXPECT_EQ(moved->message, tooDeepEdit);
    }
}

TEST(EngineLimits, PresetLoadsRefuseDeepMembers) {
    auto engine = limitsEngine(true);
    for (char const* member : {"meta", "rig", "other"}) {
        SCOPED_TRACE(member);
        kv::test::runOnSmallStack([&] {
            // Well formed until one member is swapped for the deep value. "other" is not in this
            // base preset, which shows that an extra member is measured too.
            json preset = {{"format", 1}, {"kind", "rig"}, {"rig", {{"nodes", json::array()}}}};
            preset[member] = kv::test::nestedArrays<json>(hostileDepth);
            std::optional<kv::Error> const refused = engine->loadPreset(std::move(preset), 0, nullptr, {});
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->message, "this preset nests its values more than 64 levels deep");
        });
    }
}

// The ids differ, "n0", "n1" and so on, so the length of the list is what decides a case and not a
// clash of names.
json nodesList(std::size_t count) {
    json nodes = json::array();
    for (std::size_t i = 0; i < count; ++i) nodes.push_back({{"id", "n" + std::to_string(i)}, {"module", "x"}});
    return nodes;
}

// All entries are the same connection. The limit counts entries, so 1024 duplicates are taken and
// 1025 refused.
json connectionsList(std::size_t count) {
    json connections = json::array();
    for (std::size_t i = 0; i < count; ++i) connections.push_back({{"from", "input"}, {"to", "output"}});
    return connections;
}

TEST(EngineLimits, LoadRefusesSessionsPastTheSizeLimits) {
    struct Case {
        char const* what;
        std::function<void(json&)> grow;
        char const* refusal;  ///< after "the document was not loaded: "; null when taken
    };
    // This string alone has the full allowed length, so the rest of the session takes the text
    // past the limit. The last case captures it by reference, so it has to outlive the table.
    std::string const tooLarge(kv::session::maxBytes, 'x');
    Case const cases[] = {
        {"256 nodes", [](json& s) { s["tracks"][0]["rig"]["nodes"] = nodesList(256); }, nullptr},
        {"257 nodes", [](json& s) { s["tracks"][0]["rig"]["nodes"] = nodesList(257); },
         "track 'track-1': a rig holds at most 256 nodes"},
        {"1024 connections", [](json& s) { s["tracks"][0]["rig"]["connections"] = connectionsList(1024); },
         nullptr},
        {"1025 connections", [](json& s) { s["tracks"][0]["rig"]["connections"] = connectionsList(1025); },
         "track 'track-1': a rig holds at most 1024 connections"},
        {"a compared rig of 257 nodes",
         [](json& s) { s["tracks"][0]["compare"] = {{"slot", "a"}, {"other", {{"nodes", nodesList(257)}}}}; },
         "track 'track-1': a rig holds at most 256 nodes"},
        {"65 tracks",
         [](json& s) {
             // Adds 64 tracks, numbered 2 to 65, beside the default session's own "track-1", which
             // makes 65.
             for (int i = 2; i <= 65; ++i)
                 s["tracks"].push_back(kv::session::makeTrack("track-" + std::to_string(i), "T"));
         },
         "a session holds at most 64 tracks"},
        {"16 MiB of text", [&](json& s) { s["ui"]["note"] = tooLarge; },
         "the session is too large: its text would pass 16 MiB"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the validator too: the limits hold for every engine.
        auto engine = limitsEngine(false);
        json session = kv::session::makeDefault();
        c.grow(session);
        std::optional<kv::Error> const refused = engine->load(std::move(session));
        if (c.refusal == nullptr) {
            // The streamed message is evaluated only when the expectation fails, which is when
            // there is an error to read.
            EXPECT_FALSE(refused.has_value()) << refused->message;
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->message, std::string("the document was not loaded: ") + c.refusal);
        // A new engine starts with the default session, so equality here means that nothing of the
        // refused one was kept.
        EXPECT_EQ(engine->session().root(), kv::session::makeDefault());
    }
}

TEST(EngineLimits, EditsPastTheSizeLimitsAreRefused) {
    auto engine = limitsEngine(true);
    std::optional<kv::Error> refused = commitTo(*engine, {Operation::set("/tracks/0/rig/nodes", nodesList(257))});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, "the change was rolled back: track 'track-1': a rig holds at most 256 nodes");
    // The two limits report differently: too many nodes is a change that was rolled back, while
    // oversized text is refused as a value.
    refused = commitTo(*engine, {Operation::set("/ui/note", std::string(kv::session::maxBytes, 'x'))});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, "the change was refused: its value is too large: its text would pass 16 MiB");
    // One engine took both attempts, so this single comparison covers the rollback as well as the
    // refusal.
    EXPECT_EQ(engine->session().root(), kv::session::makeDefault());
}

}  // namespace
