// Reading the appcast, choosing the release to offer, the changelog's sections, the
// channels and how a download is installed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/base/Json.h"
#include "kv/update/Appcast.h"
#include "kv/update/Changelog.h"

namespace {

using kv::json;
using kv::update::Appcast;
using kv::update::Channel;
using kv::update::readAppcast;

// Feeds hand-built JSON to the appcast reader and checks its two ways of reporting trouble: an
// unusable feed gives no result and one error, while an unusable release is left out and its
// reason is listed beside the releases that were kept. Small builders make a valid download, wrap
// it in a release and wrap releases in a feed, so a case can spoil a single field. The choice of
// an offer is tested on a feed that went through the reader, and the changelog, install kind and
// channel name tests call their functions directly on strings. The tests share constants alone, so
// their order does not matter.
constexpr char appcastBase[] = "https://updates.example/korvel/appcast.json";
std::string const goodHash(64, 'a');

// A download that passes the reader's checks. Its address is relative on purpose: the reader has
// to complete it from the address of the appcast.
json goodDownload() {
    return {{"url", "Korvel-1.2.0.zip"}, {"size", 100}, {"sha256", goodHash}, {"signature", "c2ln"}};
}

// Null stands for "use the good linux download". A case that wants a release with empty downloads
// must pass json::object() instead.
json releaseWith(std::string const& version, json downloads = nullptr) {
    return {{"version", version},
            {"downloads", downloads.is_null() ? json{{"linux", goodDownload()}} : downloads}};
}

std::string appcastText(json const& releases) {
    return json{{"format", 1}, {"releases", releases}}.dump();
}

TEST(UpdateAppcast, RefusesFeedsItCannotRead) {
    struct Case {
        std::string text, error;
    };
    // The third text is valid but for the comment behind it, which is refused too. A format of 1.0
    // or "1" counts as missing, since it must be an integer. The number 18446744073709551615 is
    // the largest unsigned 64-bit value and must appear unchanged in the message, not wrapped to
    // -1.
    std::vector<Case> const cases = {
        {"not json", "the update feed is not a JSON object"},
        {"[1, 2]", "the update feed is not a JSON object"},
        {"{\"format\": 1, \"releases\": []} // note", "the update feed is not a JSON object"},
        {"{\"releases\": []}", "the update feed has no 'format'"},
        {"{\"format\": 1.0, \"releases\": []}", "the update feed has no 'format'"},
        {"{\"format\": \"1\", \"releases\": []}", "the update feed has no 'format'"},
        {"{\"format\": 2, \"releases\": []}",
         "the update feed is format 2; this version of Korvel reads format 1 (download the newest version by "
         "hand)"},
        {"{\"format\": 18446744073709551615, \"releases\": []}",
         "the update feed is format 18446744073709551615; this version of Korvel reads format 1 (download "
         "the "
         "newest version by hand)"},
        {"{\"format\": 1}", "the update feed has no list of 'releases'"},
        {"{\"format\": 1, \"releases\": {}}", "the update feed has no list of 'releases'"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(readAppcast(c.text, appcastBase, error));
        EXPECT_EQ(error, c.error);
    }
    // Formats below 1 are still read; the refusal is for numbers above the one this version knows.
    for (char const* text : {"{\"format\": 0, \"releases\": []}", "{\"format\": -4, \"releases\": []}"}) {
        std::string error;
        EXPECT_TRUE(readAppcast(text, appcastBase, error)) << text;
    }
}

TEST(UpdateAppcast, SkipsBadReleasesWithTheirReasons) {
    // Starts from a good download and replaces one field, so the reported problem can come from
    // that field alone.
    auto downloadWith = [](char const* key, json value) {
        json download = goodDownload();
        download[key] = std::move(value);
        return json{{"linux", download}};
    };
    json beta = releaseWith("1.4.0");
    // Channel names are compared with their case, so the capital letter makes this release
    // unusable.
    beta["channel"] = "Beta";
    json wrongPage = releaseWith("1.5.0");
    // A page that is not https costs the release nothing: it is kept, and no problem is listed.
    wrongPage["page"] = "http://updates.example/";
    struct Case {
        json release;
        std::string problem;  // empty: kept
    };
    // A release without a usable version is named by its position, counted from 1; the others are
    // named by their version. The size may be from 1 up to 2147483648 bytes (2 GiB) inclusive, and
    // the cases sit on both sides of that upper limit.
    std::vector<Case> const cases = {
        {json(5), "release 1 has no usable 'version' (like 1.2.0)"},
        {json{{"version", "1.2"}}, "release 1 has no usable 'version' (like 1.2.0)"},
        {json{{"version", 120}}, "release 1 has no usable 'version' (like 1.2.0)"},
        {beta, "'1.4.0' has a 'channel' that is neither 'stable' nor 'beta'"},
        {releaseWith("1.3.0", downloadWith("size", 0)), "'1.3.0' for linux needs a 'size' in bytes"},
        {releaseWith("1.3.0", downloadWith("size", -5)), "'1.3.0' for linux needs a 'size' in bytes"},
        {releaseWith("1.3.0", downloadWith("size", 2147483649LL)),
         "'1.3.0' for linux needs a 'size' in bytes"},
        {releaseWith("1.3.0", downloadWith("size", "12")), "'1.3.0' for linux needs a 'size' in bytes"},
        {releaseWith("1.3.0", downloadWith("size", 2147483648LL)), ""},
        {releaseWith("1.3.0", downloadWith("sha256", std::string(64, 'A'))),
         "'1.3.0' for linux needs a 'sha256' (64 lowercase hexadecimal digits)"},
        {releaseWith("1.3.0", downloadWith("sha256", std::string(63, 'a'))),
         "'1.3.0' for linux needs a 'sha256' (64 lowercase hexadecimal digits)"},
        {releaseWith("1.3.0", downloadWith("url", "http://updates.example/a.zip")),
         "'1.3.0' for linux: 'http://updates.example/a.zip' is not https: only https addresses are fetched"},
        {releaseWith("1.3.0", json::object()), "'1.3.0' has no usable 'downloads'"},
        {json{{"version", "1.3.0"}}, "'1.3.0' has no usable 'downloads'"},
        {wrongPage, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.release.dump());
        std::string error;
        // json::array() makes sure that a single release stays a list of one; plain braces around
        // one json value may just copy it.
        std::optional<Appcast> const appcast =
            readAppcast(appcastText(json::array({c.release})), appcastBase, error);
        ASSERT_TRUE(appcast);
        EXPECT_EQ(appcast->releases.size(), c.problem.empty() ? 1u : 0u);
        if (c.problem.empty()) {
            EXPECT_TRUE(appcast->problems.empty());
        } else {
            // This has to stop the test, because front() on an empty vector is undefined.
            ASSERT_FALSE(appcast->problems.empty());
            EXPECT_EQ(appcast->problems.front(), c.problem);
        }
    }
}

TEST(UpdateAppcast, KeepsWhatAGoodReleaseSays) {
    json release = releaseWith("v1.3.0-rc.1", {{"linux", goodDownload()}, {"windows", goodDownload()}});
    release["channel"] = "stable";
    release["date"] = "2026-12-01";
    release["notes"] = "- faster";
    release["page"] = "https://korvel.example/1.3";
    // Gives the two downloads different kinds of address. The absolute one is kept as it is, while
    // the relative one replaces the last part of the base: appcast.json gives way to
    // Korvel-1.2.0.zip under /korvel/.
    release["downloads"]["windows"]["url"] = "https://mirror.example/Korvel.exe";
    std::string error;
    std::optional<Appcast> const appcast =
        readAppcast(appcastText(json::array({release})), appcastBase, error);
    ASSERT_TRUE(appcast);
    ASSERT_EQ(appcast->releases.size(), 1u);
    kv::update::Release const& kept = appcast->releases.front();
    EXPECT_EQ(kept.version, "v1.3.0-rc.1");
    EXPECT_EQ(kept.channel, Channel::beta);  // a pre-release is beta whatever it says
    EXPECT_EQ(kept.date, "2026-12-01");
    EXPECT_EQ(kept.notes, "- faster");
    EXPECT_EQ(kept.page, "https://korvel.example/1.3");
    ASSERT_EQ(kept.downloads.size(), 2u);
    EXPECT_EQ(kept.downloads.at("linux").url, "https://updates.example/korvel/Korvel-1.2.0.zip");
    EXPECT_EQ(kept.downloads.at("linux").size, 100u);
    EXPECT_EQ(kept.downloads.at("linux").sha256, goodHash);
    EXPECT_EQ(kept.downloads.at("linux").signature, "c2ln");
    EXPECT_EQ(kept.downloads.at("windows").url, "https://mirror.example/Korvel.exe");
}

TEST(UpdateAppcast, KeepsAtMostAThousandReleases) {
    // One feed exactly at the limit and one just above it. The extra release is dropped with a
    // single closing problem.
    for (std::size_t count : {1000u, 1001u}) {
        json releases = json::array();
        for (std::size_t i = 0; i < count; ++i) releases.push_back(releaseWith("1.0." + std::to_string(i)));
        std::string error;
        std::optional<Appcast> const appcast = readAppcast(appcastText(releases), appcastBase, error);
        ASSERT_TRUE(appcast);
        EXPECT_EQ(appcast->releases.size(), 1000u);
        if (count == 1000) {
            EXPECT_TRUE(appcast->problems.empty());
        } else {
            ASSERT_EQ(appcast->problems.size(), 1u);
            EXPECT_EQ(appcast->problems.back(), "more than 1000 releases: the rest were left out");
        }
    }
}

TEST(UpdateAppcast, OffersTheNewestReleaseOfTheChannel) {
    json stableOld = releaseWith("1.1.0"), stableNew = releaseWith("1.2.0"),
         candidate = releaseWith("1.3.0-rc.1"), markedBeta = releaseWith("1.2.5"),
         otherPlatform = releaseWith("9.0.0", {{"macos", goodDownload()}}), firstTwin = releaseWith("1.2.0"),
         older = releaseWith("0.9.0");
    // The pre-release suffix outweighs this mark, so the candidate must not be offered on the
    // stable channel.
    candidate["channel"] = "stable";
    markedBeta["channel"] = "beta";
    stableNew["notes"] = "first";
    firstTwin["notes"] = "second";
    std::string error;
    // Seven objects in braces become a JSON array, in this order, which matters for the two
    // releases that share version 1.2.0.
    std::optional<Appcast> const appcast = readAppcast(
        appcastText({stableOld, stableNew, candidate, markedBeta, otherPlatform, firstTwin, older}),
        appcastBase, error);
    ASSERT_TRUE(appcast);
    struct Case {
        std::string current;
        Channel channel;
        std::string offered, notes;  // empty: nothing
    };
    // From 1.0.0 on stable, 1.1.0 and both 1.2.0 releases are newer; 1.2.0 wins, and of the twins
    // the one listed first. On beta, 1.3.0-rc.1 beats 1.2.5. It is older than 1.3.0, so that
    // version gets nothing. An unreadable current version counts as older than the releases, and
    // 9.0.0 stays out because it has no linux download.
    std::vector<Case> const cases = {
        {"1.0.0", Channel::stable, "1.2.0", "first"},
        {"1.0.0", Channel::beta, "1.3.0-rc.1", ""},
        {"1.2.0", Channel::stable, "", ""},
        {"1.2.0", Channel::beta, "1.3.0-rc.1", ""},
        {"1.3.0", Channel::beta, "", ""},
        {"not a version", Channel::stable, "1.2.0", "first"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.current + " on " + kv::update::channelName(c.channel));
        auto const offered = kv::update::newestFor(*appcast, c.current, c.channel, "linux");
        ASSERT_EQ(offered.has_value(), !c.offered.empty());
        // An empty result was expected here, and there is nothing to dereference.
        if (!offered) continue;
        EXPECT_EQ(offered->version, c.offered);
        EXPECT_EQ(offered->notes, c.notes);
    }
    EXPECT_FALSE(kv::update::newestFor(*appcast, "1.0.0", Channel::stable, "windows"));
    // The same feed and channel offer 9.0.0 once the platform has a download for it.
    EXPECT_EQ(kv::update::newestFor(*appcast, "1.0.0", Channel::stable, "macos")->version, "9.0.0");
}

TEST(UpdateAppcast, TakesOneVersionsSectionOutOfTheChangelog) {
    // The last heading ends the text without a line break or a body, which tests the search at the
    // very end of the input.
    std::string const changelog =
        "# Changes\n\nIntro.\n\n## [Unreleased]\n- next\n\n## [1.0.0] - 2026-12-01\n\n### Added\n- amps\n\n"
        "## [1.0.0-rc.1] - 2026-11-01\n- first\n## [0.9.0]";
    struct Case {
        std::string version, section;
    };
    // The whole bracketed name has to match, so 1.0.0 does not pick up 1.0.0-rc.1. Blank lines
    // around a section are cut off, and a ### heading inside does not end it. An empty section and
    // an unknown version both give an empty string.
    std::vector<Case> const cases = {
        {"1.0.0", "### Added\n- amps"},
        {"1.0.0-rc.1", "- first"},
        {"Unreleased", "- next"},
        {"0.9.0", ""},
        {"2.0.0", ""},
    };
    for (Case const& c : cases)
        EXPECT_EQ(kv::update::changelogSection(changelog, c.version), c.section) << c.version;
    EXPECT_EQ(kv::update::changelogSection("", "1.0.0"), "");
    // A bare ## without a bracketed version is part of the text and does not end the section.
    EXPECT_EQ(kv::update::changelogSection("## [1.0.0]\n\n- a\n##\n- b", "1.0.0"), "- a\n##\n- b");
    // The changelog that comes with the program must have text for 1.0.0.
    EXPECT_FALSE(kv::update::changelogSection(kv::update::changelogText(), "1.0.0").empty());
}

TEST(UpdateAppcast, TellsHowADownloadIsInstalled) {
    struct Case {
        std::string platform, file, kind;
    };
    // The ending is compared without regard to case, but its meaning depends on the platform: a
    // zip replaces the install on linux and macos and is manual on windows. An unknown platform
    // falls back to manual, whatever the file.
    std::vector<Case> const cases = {
        {"linux", "Korvel.zip", "replace"},    {"linux", "Update.ZIP", "replace"},
        {"linux", "korvel.deb", "manual"},     {"linux", "korvel.exe", "manual"},
        {"macos", "Update.ZIP", "replace"},    {"macos", "update.dmg", "manual"},
        {"windows", "Setup.EXE", "installer"}, {"windows", "a.msi", "installer"},
        {"windows", "a.zip", "manual"},        {"beos", "a.zip", "manual"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(kv::update::installKind(c.platform, c.file), c.kind) << c.platform << c.file;
    // Ties this test to a linux build.
    EXPECT_EQ(kv::update::currentPlatform(), "linux");
}

TEST(UpdateAppcast, NamesTheChannels) {
    EXPECT_EQ(kv::update::channelName(Channel::beta), "beta");
    EXPECT_EQ(kv::update::channelName(Channel::stable), "stable");
    EXPECT_EQ(kv::update::channelFromName("beta"), Channel::beta);
    EXPECT_EQ(kv::update::channelFromName("stable"), Channel::stable);
    // A name must match exactly; anything else gives no channel, with no default chosen in its
    // place.
    EXPECT_FALSE(kv::update::channelFromName("Beta"));
    EXPECT_FALSE(kv::update::channelFromName(""));
}

}  // namespace
