/*
 * Installs small pack archives through a session's "pack.install" and follows each into the
 * engine's list of packs and the files served to the page. An archive travels as base64 inside the
 * request. If it holds native code, the page's "allowNative" only leads to a question, which a
 * callback of the test answers, and nothing is installed without a yes. The tests read the reply,
 * the recorded questions and the engine's list, so a reply that differs from what was done is
 * noticed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "UiSessionHarness.h"
#include "kv/base/Base64.h"
#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"
#include "kv/host/UiSession.h"
#include "kv/pack/Manifest.h"

namespace {

using kv::json;
using kv::host::PluginCore;
using kv::host::PluginKind;
using kv::host::UiSession;
using kv::host::UiSessionOptions;
using kv::test::Replies;

/// A pack archive in base64 (see packArchive).
std::string packData(std::string const& id, bool native) {
    return kv::encodeBase64(kv::test::packArchive(id, native));
}

/// A connected session whose question about native code is answered by the test. The
/// tests of this executable share one packs folder, so each uses pack ids of its own.
class PackSession : public testing::Test {
protected:
    // What the session passed along when it asked: the name of the pack and the warning to be
    // shown.
    struct Question {
        std::string pack;
        std::string warning;
    };

    PackSession() : core(PluginKind::effect, "Standalone", "") {
        UiSessionOptions options;
        options.hostName = "standalone";
        // Notes the question and answers it before returning, with the value "yes" has at that
        // moment, so a test can change the answer between two installs.
        options.testing.confirmNative = [this](std::string const& pack, std::string const& warning,
                                               std::function<void(bool)> answer) {
            questions.push_back({pack, warning});
            answer(yes);
        };
        session = std::make_unique<UiSession>(core, std::move(options));
        EXPECT_EQ(ask("engine.connect", {{"protocolVersion", 36}})["ok"], true);
    }

    json ask(std::string const& name, json const& argument) {
        Replies replies;
        session->request(name, argument, replies.collect());
        // Not every request is answered inside the call, so the main loop runs until the reply is
        // there.
        EXPECT_TRUE(kv::test::spinMainUntil([&] { return !replies.values.empty(); })) << name;
        EXPECT_EQ(replies.values.size(), 1u);
        return replies.values.empty() ? json() : replies.values.front();
    }

    // The permission is taken as JSON and not as a bool, so a test can also send values that only
    // look like true.
    json install(std::string const& id, bool native, json allow) {
        return ask("pack.install", {{"name", id + ".kvpack"}, {"data", packData(id, native)}, {"allowNative", allow}});
    }

    // Asks the engine itself, independently of what the reply said.
    bool installed(std::string const& id) {
        return core.engine.assets().locations().packFolderById.contains(id);
    }

    PluginCore core;
    std::unique_ptr<UiSession> session;
    std::vector<Question> questions;
    bool yes = false;
};

// The page's own "allowNative": true is not enough: after a no the reply is the same warning with
// the code "native-code", and the pack stays out.
TEST_F(PackSession, NativeCodeGoesInOnlyAfterTheUsersYes) {
    json const refused = {{"ok", false}, {"error", kv::pack::nativeWarning("ses-no")}, {"code", "native-code"}};
    EXPECT_EQ(install("ses-no", true, true), refused);
    ASSERT_EQ(questions.size(), 1u);
    // The question carries the name from the pack's manifest, while the warning is made from its
    // id.
    EXPECT_EQ(questions[0].pack, "Boosts of ses-no");
    EXPECT_EQ(questions[0].warning, kv::pack::nativeWarning("ses-no"));
    EXPECT_FALSE(installed("ses-no"));

    yes = true;
    json const accepted = install("ses-no", true, true);
    ASSERT_EQ(accepted["ok"], true) << accepted;
    EXPECT_EQ(accepted["value"]["native"], true);
    // The second install asked again, so the earlier no was not remembered.
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_TRUE(installed("ses-no"));
}

TEST_F(PackSession, OnlyTheBooleanTrueAsksAndAPackWithoutNativeCodeIsNotAskedAbout) {
    // With a yes ready, a question asked by mistake would let the pack in, and the checks below
    // would notice it.
    yes = true;
    for (json const& allow : {json("true"), json(1), json(false)}) {
        json const reply = install("ses-text", true, allow);
        EXPECT_EQ(reply["code"], "native-code") << allow;
        EXPECT_FALSE(installed("ses-text"));
    }
    EXPECT_EQ(install("ses-plain", false, true)["ok"], true);
    // Covers all four installs: three were refused without asking, and the plain pack went in
    // without asking.
    EXPECT_TRUE(questions.empty());
}

TEST_F(PackSession, APackInstalledDuringTheSessionServesItsFilesAtOnce) {
    std::string const face = "/content/@ses-face/faces/box.json";
    // The address is the pack's id after "@", followed by the file's path inside the archive.
    // Nothing is served there before the install.
    EXPECT_FALSE(session->resource(face));
    ASSERT_EQ(install("ses-face", false, false)["ok"], true);
    // The same session finds the file without being made anew, so its view of the packs follows
    // the engine's.
    std::optional<kv::webview::Resource> const served = session->resource(face);
    ASSERT_TRUE(served);
    EXPECT_EQ(std::string(served->data.begin(), served->data.end()), R"({"face": "ses-face"})");
    EXPECT_EQ(served->mimeType, "application/json");
}

}  // namespace
