// Downloading, verifying and staging an update, asking for its install, and what each
// launch settles.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "UpdateTestSupport.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/update/Changelog.h"
#include "kv/update/Updater.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using kv::test::readText;
using kv::test::writeFile;

constexpr char stageAppcastUrl[] = "https://updates.example/korvel/appcast.json";
// The file name staged from this address has its %20 turned into an underscore, so it must stay in
// step with stagedFile below.
constexpr char stageFileUrl[] = "https://updates.example/korvel/Korvel%201.2.0.zip";
constexpr std::int64_t stageNow = 1800000000;
// Not a real zip: staging looks at size, hash and signature, and these tests never unpack it. Its
// length of 100 is repeated in the expected sizes, in maxBytes and in the error texts, so changing
// it means changing those too.
std::string const archiveBody(100, 'k');

// Gives each test its own Updates folder, install folder, signing key and table of answers.
// Whatever outlasts an Updater lies in the files under `updates`, so a test that makes a second
// Updater over the same folder plays the next launch of the app.
class UpdaterStaging : public testing::Test {
protected:
    // Members are initialised before this body runs, so `root` is ready here. The marker this
    // writes is what makes a download's kind "replace"; a test of the manual kind has to remove it
    // again.
    UpdaterStaging() { kv::test::makeInstallFolder(root, "1.0.0"); }

    // `version` is the version of the running app, which decides whether a release counts as
    // newer. The public key belongs to `key`, so only what `key` signed can be staged.
    kv::update::Updater::Options options(std::string version = "1.0.0") const {
        return {updates, std::move(version), stageAppcastUrl, "linux", key.publicKey(), root};
    }
    // Reads the file afresh at each call, and gives a null json when its text does not parse.
    json file(char const* name) const {
        auto const value = kv::parseJson(readText(updates / name));
        return value ? *value : json();
    }
    /// Offers 1.2.0 with `listed` as its download and serves `body` for it.
    void offer(json const& listed, std::string_view body) {
        // `listed` and `body` are independent, so a test can list one file and serve another. A
        // later answer for the same address replaces the earlier one.
        transport.answer(stageAppcastUrl, kv::test::appcastOf("1.2.0", listed, "- faster"));
        transport.answer(stageFileUrl, body);
    }
    /// Checks and downloads; the download's message.
    std::string checkAndDownload(kv::update::Updater& updater) {
        // An expectation, not an assertion, because this method returns a value: a failed check is
        // reported and the download is still tried. An empty message means success.
        EXPECT_EQ(updater.check(transport.function(), stageNow), "");
        return updater.download(transport.function());
    }

    // Declared first because the paths below are built from it in declaration order; it is also
    // destroyed last.
    kv::test::TempFolder folder;
    fs::path const updates = folder / "Updates";
    fs::path const root = folder / "korvel";
    fs::path const stagedFile = updates / "staged/Korvel_1.2.0.zip";
    kv::test::SigningKey key;
    kv::test::TableTransport transport;
};

TEST_F(UpdaterStaging, StagesASignedDownload) {
    kv::update::Updater updater(options());
    offer(kv::test::downloadEntry(stageFileUrl, archiveBody, &key, "1.2.0"), archiveBody);
    // The transport could already answer, but this updater has not checked yet and so knows of no
    // release. The count of two requests below also shows that this call sent none.
    EXPECT_EQ(updater.download(transport.function()), "there is no update to download: look for one first");
    ASSERT_EQ(checkAndDownload(updater), "");
    ASSERT_EQ(transport.asked->size(), 2u);
    // The limit is the size the feed lists, 100 here, so a server cannot make the download grow
    // past what was announced.
    EXPECT_EQ(transport.asked->back().maxBytes, 100u);
    EXPECT_TRUE(transport.asked->back().followRedirects);
    EXPECT_EQ(readText(stagedFile), archiveBody);
    json const staged = file("staged.json");
    EXPECT_EQ(staged["version"], "1.2.0");
    EXPECT_EQ(staged["notes"], "- faster");
    EXPECT_EQ(staged["file"], stagedFile.string());
    EXPECT_EQ(staged["size"], 100);
    EXPECT_EQ(staged["kind"], "replace");
    EXPECT_EQ(staged["install"], false);
    // The state carries just these three fields of the staged record; notes, size and the install
    // flag stay in staged.json.
    EXPECT_EQ(updater.state()["staged"],
              (json{{"version", "1.2.0"}, {"kind", "replace"}, {"file", stagedFile.string()}}));
    EXPECT_FALSE(updater.needsDownload());
    auto const kept = updater.staged();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->file, stagedFile);
    EXPECT_EQ(kept->size, 100u);

    // Staging alone does not ask for an install: the flag turns true only through requestInstall,
    // and the state shows it as installOnQuit.
    EXPECT_FALSE(updater.installRequested());
    EXPECT_EQ(updater.requestInstall(), "");
    EXPECT_TRUE(updater.installRequested());
    EXPECT_EQ(updater.state()["installOnQuit"], true);
}

TEST_F(UpdaterStaging, KeepsNothingThatIsNotWhatTheFeedListsAndKorvelSigned) {
    kv::test::SigningKey stranger;
    // Keeps the length at 100, so the size check passes and the hash or the signature has to
    // refuse it.
    std::string const changed = std::string(99, 'k') + "X";
    std::string const label = "version 1.2.0";
    struct Case {
        std::string name;
        json listed;
        std::string body, error;
    };
    // The expected texts also fix the order of the checks: size, then hash, then signature. The
    // 99-byte body would fail the hash too, yet the message is about its size.
    std::vector<Case> const cases = {
        {"short", kv::test::downloadEntry(stageFileUrl, archiveBody, &key, "1.2.0"), std::string(99, 'k'),
         label + " came to 99 bytes, not the 100 the update feed lists: it was not kept"},
        {"changed byte", kv::test::downloadEntry(stageFileUrl, archiveBody, &key, "1.2.0"), changed,
         label + " does not match the hash the update feed lists: it was not kept (the file was changed or "
                 "damaged on the way)"},
        {"wrong key", kv::test::downloadEntry(stageFileUrl, archiveBody, &stranger, "1.2.0"), archiveBody,
         label + " is not signed with Korvel's update key: it was not kept"},
        {"no signature", kv::test::downloadEntry(stageFileUrl, archiveBody, nullptr, "1.2.0"), archiveBody,
         label + " is not signed with Korvel's update key: it was not kept"},
        {"changed file, matching size and hash",
         [&] {
             // Lists the size and hash of `changed` but carries the signature made over the hash
             // of `archiveBody`. The first two checks pass, which leaves the signature as the only
             // one that can refuse.
             json entry = kv::test::downloadEntry(stageFileUrl, changed, nullptr, "1.2.0");
             entry["signature"] =
                 kv::test::downloadEntry(stageFileUrl, archiveBody, &key, "1.2.0")["signature"];
             return entry;
         }(),
         changed, label + " is not signed with Korvel's update key: it was not kept"},
        // A genuinely signed older release offered as a newer one.
        {"a release signed as 1.0.0", kv::test::downloadEntry(stageFileUrl, archiveBody, &key, "1.0.0"),
         archiveBody, label + " is not signed with Korvel's update key: it was not kept"},
        {"the bytes signed without a version",
         [&] {
             json entry = kv::test::downloadEntry(stageFileUrl, archiveBody, nullptr, "1.2.0");
             // The signature is genuine and from the right key, but it covers the file's bytes
             // instead of the release statement, so it says nothing about version or channel.
             entry["signature"] = key.sign(archiveBody);
             return entry;
         }(),
         archiveBody, label + " is not signed with Korvel's update key: it was not kept"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before the Updater is made, so no offer, error or staged file of the previous case
        // carries over.
        fs::remove_all(updates);
        kv::update::Updater updater(options());
        offer(c.listed, c.body);
        EXPECT_EQ(checkAndDownload(updater), c.error);
        // The message returned to the caller is also written to status.json, where a later launch
        // can read it.
        EXPECT_EQ(file("status.json")["error"], c.error);
        EXPECT_FALSE(fs::exists(updates / "staged"));
        EXPECT_FALSE(fs::exists(updates / "staged.json"));
    }

    // A failed download leaves an earlier staged one as it was.
    fs::remove_all(updates);
    kv::update::Updater updater(options());
    offer(kv::test::downloadEntry(stageFileUrl, archiveBody, &key, "1.2.0"), archiveBody);
    ASSERT_EQ(checkAndDownload(updater), "");
    // Only the file's answer changes. The updater still holds the offer from its check, so the
    // second download gets as far as the size check, 99 against 100, and fails there.
    transport.answer(stageFileUrl, std::string(99, 'k'));
    EXPECT_NE(updater.download(transport.function()), "");
    EXPECT_TRUE(updater.staged());

    // Shares the Updates folder in which a valid download is staged, so the refusals below come
    // from the empty key and not from a lack of files.
    kv::update::Updater keyless({updates, "1.0.0", stageAppcastUrl, "linux", "", root});
    EXPECT_EQ(keyless.download(transport.function()), "this build has no key to check updates with");
    EXPECT_FALSE(keyless.staged());  // nothing staged is trusted without the key
}

// The channel is signed too: a plain-numbered release published for beta cannot be
// offered to stable as stable, nor kept as stable once staged. A statement signed before
// channels were counts only in the version's own channel.
TEST_F(UpdaterStaging, KeepsOnlyAReleaseSignedForTheChannelItIsListedIn) {
    using kv::update::Channel;
    std::string const sha256 = kv::feed::sha256Hex(kv::test::bytesOf(archiveBody));
    std::string const withoutChannel = key.sign(kv::update::releaseStatementWithoutChannel("1.2.0", sha256));
    struct Case {
        std::string name, listedChannel, signature;
        bool kept;
    };
    // The channel inside the signature must equal the one listed. A statement without a channel
    // stands for the version's own, which for 1.2.0 is stable: it holds when listed as stable and
    // fails when listed as beta.
    std::vector<Case> const cases = {
        {"signed for stable, listed stable", "stable",
         key.sign(kv::update::releaseStatement("1.2.0", sha256, Channel::stable)), true},
        {"signed for beta, listed beta", "beta",
         key.sign(kv::update::releaseStatement("1.2.0", sha256, Channel::beta)), true},
        {"signed for beta, relabelled stable", "stable",
         key.sign(kv::update::releaseStatement("1.2.0", sha256, Channel::beta)), false},
        {"signed for stable, relabelled beta", "beta",
         key.sign(kv::update::releaseStatement("1.2.0", sha256, Channel::stable)), false},
        {"signed without a channel, listed stable", "stable", withoutChannel, true},
        {"signed without a channel, relabelled beta", "beta", withoutChannel, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(updates);
        kv::update::Updater updater(options());
        // With beta chosen, the check offers the release under either listing, so each case
        // reaches the signature check instead of ending at "no update".
        ASSERT_EQ(updater.set({{"channel", "beta"}}), "");
        // The null key leaves the signature out, so that the case can put in its own.
        json listed = kv::test::downloadEntry(stageFileUrl, archiveBody, nullptr, "1.2.0");
        listed["signature"] = c.signature;
        // Built by hand because appcastOf writes no channel.
        json const release = {
            {"version", "1.2.0"}, {"channel", c.listedChannel}, {"downloads", {{"linux", listed}}}};
        transport.answer(stageAppcastUrl, json{{"format", 1}, {"releases", json::array({release})}}.dump());
        transport.answer(stageFileUrl, archiveBody);
        EXPECT_EQ(checkAndDownload(updater),
                  c.kept ? "" : "version 1.2.0 is not signed with Korvel's update key: it was not kept");
        EXPECT_EQ(updater.staged().has_value(), c.kept);
        // The steps below edit the staged record, which exists only for a release that was kept.
        if (!c.kept) continue;
        // Relabelled once staged: the signature no longer holds.
        json staged = file("staged.json");
        EXPECT_EQ(staged["channel"], c.listedChannel);
        // Flips the label to the channel that was not signed. The file, its hash and the version
        // stay right, so the channel alone makes staged() refuse.
        staged["channel"] = c.listedChannel == "beta" ? "stable" : "beta";
        writeFile(updates / "staged.json", staged.dump());
        EXPECT_FALSE(updater.staged());
        // A staged.json kept before the channel was reads as the version's own channel.
        staged.erase("channel");
        writeFile(updates / "staged.json", staged.dump());
        // Without the field, 1.2.0 reads as stable. The two cases kept as stable hold again, while
        // the one signed for beta is now checked as stable and fails.
        EXPECT_EQ(updater.staged().has_value(), c.listedChannel == "stable");
    }
}

// Walks through one kind of change at a time, putting the others right in between, so that each
// refusal has a single cause. staged() reads and verifies the files at each call, so edits made on
// disk show at once with the same updater.
TEST_F(UpdaterStaging, RefusesAStagedFileThatChanged) {
    kv::update::Updater updater(options());
    offer(kv::test::downloadEntry(stageFileUrl, archiveBody, &key, "1.2.0"), archiveBody);
    ASSERT_EQ(checkAndDownload(updater), "");
    ASSERT_TRUE(updater.staged());

    // Same size, one byte changed: the hash tells.
    std::string const changed = std::string(99, 'k') + "X";
    writeFile(stagedFile, changed);
    EXPECT_FALSE(updater.staged());
    EXPECT_FALSE(updater.state()["staged"].is_null());  // the state looks at the size only

    // Changed with its hash recorded anew: the signature tells.
    json staged = file("staged.json");
    // The recorded hash now fits the changed file, but the signature was made over the statement
    // with the old hash.
    staged["sha256"] = kv::feed::sha256Hex(kv::test::bytesOf(changed));
    writeFile(updates / "staged.json", staged.dump());
    EXPECT_FALSE(updater.staged());

    // Another version recorded for the same, signed file: the signature tells.
    writeFile(stagedFile, archiveBody);
    staged = file("staged.json");
    staged["sha256"] = kv::feed::sha256Hex(kv::test::bytesOf(archiveBody));
    writeFile(updates / "staged.json", staged.dump());
    // Proves that the restored file and record are valid again; otherwise the refusal after the
    // next edit would show nothing.
    ASSERT_TRUE(updater.staged());
    // 9.9.9 is newer than the running 1.0.0, so the rule about newer releases does not refuse it:
    // the signed statement names 1.2.0.
    staged["version"] = "9.9.9";
    writeFile(updates / "staged.json", staged.dump());
    EXPECT_FALSE(updater.staged());

    // A staged release no newer than the running one is never installed.
    staged["version"] = "1.2.0";
    writeFile(updates / "staged.json", staged.dump());
    EXPECT_TRUE(updater.staged());
    // Same folder and same valid files, only the running version differs: one equal to the staged
    // 1.2.0, one above it.
    EXPECT_FALSE(kv::update::Updater(options("1.2.0")).staged());
    EXPECT_FALSE(kv::update::Updater(options("1.3.0")).staged());

    // Truncated: no longer staged at all, and due for download again.
    writeFile(stagedFile, std::string_view("kk"));
    EXPECT_TRUE(updater.state()["staged"].is_null());
    EXPECT_TRUE(updater.needsDownload());
    EXPECT_EQ(updater.requestInstall(), "there is no update downloaded to install");
}

TEST_F(UpdaterStaging, LeavesFoldersItMayNotReplaceToTheUser) {
    // Done before the download, because the kind is recorded in staged.json when the file is
    // staged. Download and verification still succeed; only the install is left to the user.
    fs::remove(root / kv::update::installMarker);
    kv::update::Updater updater(options());
    offer(kv::test::downloadEntry(stageFileUrl, archiveBody, &key, "1.2.0"), archiveBody);
    ASSERT_EQ(checkAndDownload(updater), "");
    EXPECT_EQ(file("staged.json")["kind"], "manual");
    EXPECT_EQ(updater.requestInstall(), "this update is installed by hand: open the file it downloaded");
    EXPECT_FALSE(updater.installRequested());
}

// Three launches in a row over one Updates folder. Each block ends its Updater, so what the next
// one knows comes from the files, above all launch.json with the version last run and the version
// last attempted.
TEST_F(UpdaterStaging, LaunchesSettleWhatHappened) {
    {
        kv::update::Updater first(options());
        first.launched(kv::update::changelogText());
        EXPECT_FALSE(fs::exists(updates / "whatsNew.json"));  // the very first run
        EXPECT_EQ(file("launch.json"), (json{{"version", "1.0.0"}}));
        offer(kv::test::downloadEntry(stageFileUrl, archiveBody, &key, "1.2.0"), archiveBody);
        ASSERT_EQ(checkAndDownload(first), "");
        ASSERT_EQ(first.requestInstall(), "");
        // Records the attempt and clears the request in one go, so that the next launch can
        // compare the attempted version with the one that is running.
        first.installStarted();
        EXPECT_FALSE(first.installRequested());
        EXPECT_EQ(file("launch.json")["attempted"], "1.2.0");
    }
    {
        // The same version starts again: the install did not take.
        kv::update::Updater again(options());
        // launch.json says 1.2.0 was attempted but 1.0.0 is running, hence the error. The staged
        // file is kept, and the attempt is struck out once it has been reported.
        again.launched(kv::update::changelogText());
        EXPECT_EQ(again.state()["error"],
                  "the update to version 1.2.0 did not install: the app may be in a folder it cannot change. "
                  "Download it by hand.");
        EXPECT_FALSE(again.state()["staged"].is_null());
        EXPECT_FALSE(file("launch.json").contains("attempted"));
    }
    {
        // The new version starts: what's new, and the stale offer and download go.
        kv::update::Updater updated(options("1.2.0"));
        // The last version run was 1.0.0, so this counts as an update. The notes are the body of
        // the 1.2.0 section alone, without its heading or the section for 1.0.0.
        updated.launched("# Changes\n\n## [1.2.0] - 2026-12-20\n- faster\n\n## [1.0.0]\n- first\n");
        json const state = updated.state();
        EXPECT_EQ(state["whatsNew"], (json{{"version", "1.2.0"}, {"notes", "- faster"}}));
        // The offer and the staged file are both for 1.2.0, which is no longer newer than the
        // running app.
        EXPECT_TRUE(state["available"].is_null());
        EXPECT_TRUE(state["staged"].is_null());
        EXPECT_FALSE(fs::exists(updates / "staged"));
        EXPECT_EQ(file("launch.json"), (json{{"version", "1.2.0"}}));
        updated.dismissWhatsNew();
        EXPECT_TRUE(updated.state()["whatsNew"].is_null());
    }
}

}  // namespace
