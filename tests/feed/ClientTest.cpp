/*
 * Drives kv::feed::Client against a temporary folder and a scripted transport, so the tests need
 * no network. A typical test chooses an address with setUrl, runs refresh through the transport,
 * then compares the client's answers with the JSON files in the folder: settings.json holds the
 * address, index.json the feed's bytes, status.json the outcome of fetches and installed.json what
 * was recorded as installed. The order counts: refresh needs an address, and item and download
 * need a feed that was read from the address now chosen. Error texts are compared in full, so
 * rewording one in the client means changing it here too.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/feed/Client.h"
#include "kv/feed/Sha256.h"

namespace {

using kv::json;
using kv::test::byteVector;
using kv::test::readText;
using kv::test::writeFile;

std::string const feedAddress = "https://feeds.example/feed/index.json";
std::string const otherAddress = "https://other.example/index.json";
// These 28 bytes are the file behind a listed item. The download cases derive bodies of 27 and 29
// bytes from them, and one of 28 other bytes.
std::string const warmBody = "{\"format\": 1, \"kind\": \"rig\"}";
// Passed to refresh as the current time, so the expected fetchedAt is exact and does not depend on
// the clock.
std::int64_t const fetchTime = 1700000000;

std::string hashOf(std::string const& text) {
    return kv::feed::sha256Hex(kv::test::bytesOf(text));
}

// Size and hash are worked out from `body`, so the item is true of a server that sends exactly
// that text. Optional keys such as author and tags are left out on purpose: the state test shows
// what they default to.
json listedItem(std::string const& id, std::string const& body, std::string const& version = "1.0") {
    return {{"id", id},         {"kind", "preset"},     {"name", "Warm Lead"},    {"version", version},
            {"license", "CC0"}, {"url", "files/" + id}, {"sha256", hashOf(body)}, {"size", body.size()}};
}

// Indents by one space, so the text differs from a compact dump, and a test can tell whether the
// client kept the bytes as they came.
std::string feedText(json items) {
    return json{{"format", 1}, {"name", "Tones"}, {"items", std::move(items)}}.dump(1);
}

/// A server of fixed answers that notes every request; unknown addresses fail.
struct FakeServer {
    // Keyed by the whole address. Setting an address again replaces its answer, which lets a test
    // turn a working feed into a failing one.
    std::map<std::string, kv::feed::Response> answers;
    std::vector<kv::feed::Request> requests;

    void serve(std::string const& url, std::string const& body) { answers[url] = {byteVector(body), ""}; }
    void fail(std::string const& url, std::string const& error) { answers[url] = {{}, error}; }
    // The returned function holds a pointer to this server, so the server must outlive it. In
    // return, answers changed later also apply to transports handed out earlier.
    kv::feed::Transport transport() {
        return [this](kv::feed::Request const& request) {
            // Noted before the lookup, so a request that finds no answer is counted as well.
            requests.push_back(request);
            auto const found = answers.find(request.url);
            return found != answers.end() ? found->second : kv::feed::Response{{}, "no answer"};
        };
    }
};

// Parses with exceptions off: broken JSON gives a discarded value, not a throw in the middle of a
// test.
json fileJson(std::filesystem::path const& file) {
    return json::parse(readText(file), nullptr, false);
}

class FeedClient : public testing::Test {
protected:
    // Must stay above `client`: members are built in order of declaration and the client needs
    // this path. Destruction runs in reverse, so the client goes first.
    kv::test::TempFolder folder;
    kv::feed::Client client{folder.path()};
    FakeServer server;

    /// Chooses `address` and reads a feed listing warm-lead from it.
    void refreshWith(std::string const& address, std::string const& body) {
        // A failed ASSERT leaves only this helper; the test that called it carries on.
        ASSERT_EQ(client.setUrl(address), "");
        server.serve(address, body);
        // An empty result means that the outcome was recorded, not that the fetch worked. A failed
        // fetch also returns "", and its error then shows in state().
        ASSERT_EQ(client.refresh(server.transport(), fetchTime), "");
    }
};

TEST(FeedClientWithoutFolder, HasNothingAndKeepsNothing) {
    kv::feed::Client client{std::filesystem::path()};
    EXPECT_EQ(client.url(), "");
    EXPECT_EQ(client.state(), json::parse(R"({"url": "", "fetchedAt": null, "error": null, "feed": null})"));
    // Even clearing the address is refused, because there is no place to write the change.
    EXPECT_EQ(client.setUrl(""), "there is no user library to keep the feed's address in");
    EXPECT_EQ(client.setUrl(feedAddress), "there is no user library to keep the feed's address in");
    // The address is checked before the folder, so a bad scheme is reported even where nothing
    // could be kept.
    EXPECT_EQ(client.setUrl("http://feeds.example/"),
              "'http://feeds.example/' does not start with https://: feeds are fetched over HTTPS only");
    EXPECT_EQ(client.installedPath("a"), "");
}

TEST_F(FeedClient, SetUrlKeepsTheAddressAndOtherSettings) {
    // A user name before the host makes the address unusable. It is refused before anything is
    // written, so no settings.json appears.
    EXPECT_EQ(client.setUrl("https://user@feeds.example/"),
              "'https://user@feeds.example/' is not a usable web address");
    EXPECT_FALSE(std::filesystem::exists(folder / "settings.json"));

    // Only "url" may change in an existing file; "theme" belongs to someone else and has to
    // survive the write.
    writeFile(folder / "settings.json", R"({"url": "https://old.example/", "theme": "dark"})");
    EXPECT_EQ(client.setUrl(feedAddress), "");
    EXPECT_EQ(client.url(), feedAddress);
    EXPECT_EQ(fileJson(folder / "settings.json"), (json{{"url", feedAddress}, {"theme", "dark"}}));
    // Pins the layout as well as the content: sorted keys, an indent of two and no newline at the
    // end.
    EXPECT_EQ(readText(folder / "settings.json"),
              "{\n  \"theme\": \"dark\",\n  \"url\": \"https://feeds.example/feed/index.json\"\n}");

    // An empty address is not an error but the way to choose no feed. A refresh then stops before
    // it calls the transport.
    EXPECT_EQ(client.setUrl(""), "");
    EXPECT_EQ(client.url(), "");
    EXPECT_EQ(client.state()["feed"], nullptr);
    EXPECT_EQ(client.refresh(server.transport(), fetchTime), "no feed is chosen: set its address first");
    EXPECT_TRUE(server.requests.empty());
}

TEST_F(FeedClient, RefreshWithoutTransportWritesNothing) {
    ASSERT_EQ(client.setUrl(feedAddress), "");
    // An empty transport is reported to the caller and left out of status.json, unlike a fetch
    // that was tried and failed.
    EXPECT_EQ(client.refresh(kv::feed::Transport(), fetchTime), "this build cannot fetch a feed");
    EXPECT_FALSE(std::filesystem::exists(folder / "status.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "index.json"));
}

TEST_F(FeedClient, GoodRefreshKeepsTheBytesAndShowsTheFeed) {
    // The second entry is a plain number. It costs the feed only that entry, and the problem names
    // it by its place counted from one.
    std::string const body = feedText(json::array({listedItem("warm-lead", warmBody), json(7)}));
    refreshWith(feedAddress, body);
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].url, feedAddress);
    // The limit is 4 * 1024 * 1024 bytes, and a body of exactly that size is still accepted.
    EXPECT_EQ(server.requests[0].maxBytes, 4194304u);
    EXPECT_FALSE(server.requests[0].followRedirects);
    EXPECT_EQ(server.requests[0].body, "");
    EXPECT_EQ(readText(folder / "index.json"), body);
    // The whole object is compared, so a leftover "error" or "errorFor" would fail here.
    EXPECT_EQ(fileJson(folder / "status.json"),
              (json{{"fetchedFrom", feedAddress}, {"fetchedAt", fetchTime}}));

    json const state = client.state();
    EXPECT_EQ(state["url"], feedAddress);
    EXPECT_EQ(state["fetchedAt"], fetchTime);
    EXPECT_EQ(state["error"], nullptr);
    EXPECT_EQ(state["feed"]["name"], "Tones");
    EXPECT_EQ(state["feed"]["problems"], json::array({"item 2 is not an object"}));
    // Every key is present even if the feed left it out: missing texts become "" and missing lists
    // become []. The address is already resolved, and with nothing recorded as installed,
    // "installed" is null and "update" false.
    json const expectedItem = {{"id", "warm-lead"},
                               {"kind", "preset"},
                               {"name", "Warm Lead"},
                               {"version", "1.0"},
                               {"author", ""},
                               {"license", "CC0"},
                               {"description", ""},
                               {"category", ""},
                               {"genres", json::array()},
                               {"tags", json::array()},
                               {"modules", json::array()},
                               {"size", warmBody.size()},
                               {"sha256", hashOf(warmBody)},
                               {"url", "https://feeds.example/feed/files/warm-lead"},
                               {"installed", nullptr},
                               {"update", false}};
    EXPECT_EQ(state["feed"]["items"], json::array({expectedItem}));
}

TEST_F(FeedClient, FailedRefreshIsRecordedBesideTheKeptFeed) {
    refreshWith(feedAddress, feedText(json::array({listedItem("warm-lead", warmBody)})));
    // One failure from each stage: fetching, measuring and parsing. The 4194305 spaces arrive
    // without a transport error, so the client has to measure the body itself, and it does so
    // before parsing, since the message speaks of size and not of JSON.
    struct Case {
        std::string name;
        kv::feed::Response response;
        std::string error;
    } const cases[] = {
        {"a transport failure",
         {{}, "the server answered 404"},
         "could not read the feed: the server answered 404"},
        {"a body one byte too large",
         {std::vector<std::byte>(4194305, std::byte{' '}), ""},
         "could not read the feed: it is larger than 4194304 bytes"},
        {"a body that is no feed",
         {byteVector("[]"), ""},
         "the feed is not a feed: it should be a JSON object with 'format' and 'items'"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const failing = [&c](kv::feed::Request const&) { return c.response; };
        EXPECT_EQ(client.refresh(failing, fetchTime + 60), "");
        json const status = fileJson(folder / "status.json");
        EXPECT_EQ(status["error"], c.error);
        // The address is stored with the error so that it can be shown for that address alone.
        EXPECT_EQ(status["errorFor"], feedAddress);
        EXPECT_EQ(status["fetchedFrom"], feedAddress);
        json const state = client.state();
        EXPECT_EQ(state["error"], c.error);
        // Still the first time, though this attempt ran 60 seconds later: fetchedAt dates the kept
        // feed, not the last try.
        EXPECT_EQ(state["fetchedAt"], fetchTime);
        ASSERT_TRUE(state["feed"].is_object());
        EXPECT_EQ(state["feed"]["items"].size(), 1u);
    }

    // A good refresh drops the error; the largest body that may come is taken.
    std::string body = feedText(json::array({listedItem("warm-lead", warmBody)}));
    // Spaces after the closing brace are valid JSON, so the body reaches the limit exactly and
    // still parses.
    body.resize(4194304, ' ');
    server.serve(feedAddress, body);
    EXPECT_EQ(client.refresh(server.transport(), fetchTime + 120), "");
    EXPECT_EQ(fileJson(folder / "status.json"),
              (json{{"fetchedFrom", feedAddress}, {"fetchedAt", fetchTime + 120}}));
    EXPECT_EQ(client.state()["error"], nullptr);
    EXPECT_EQ(client.state()["feed"]["items"].size(), 1u);
}

TEST_F(FeedClient, KeptFeedBelongsToTheAddressItCameFrom) {
    refreshWith(feedAddress, feedText(json::array({listedItem("warm-lead", warmBody)})));
    server.fail(feedAddress, "timed out");
    ASSERT_EQ(client.refresh(server.transport(), fetchTime), "");
    ASSERT_EQ(client.state()["error"], "could not read the feed: timed out");

    ASSERT_EQ(client.setUrl(otherAddress), "");
    // Feed and error are both hidden, because fetchedFrom and errorFor name another address than
    // the one now chosen.
    EXPECT_EQ(client.state(),
              (json{{"url", otherAddress}, {"fetchedAt", nullptr}, {"error", nullptr}, {"feed", nullptr}}));
    EXPECT_EQ(client.item("warm-lead"), std::nullopt);

    // Going back needs no new refresh: changing the address left the kept feed in place.
    ASSERT_EQ(client.setUrl(feedAddress), "");
    EXPECT_EQ(client.state()["feed"]["items"].size(), 1u);
    ASSERT_TRUE(client.item("warm-lead").has_value());
    EXPECT_EQ(client.item("warm-lead")->url, "https://feeds.example/feed/files/warm-lead");
}

TEST_F(FeedClient, UpdateMeansAnotherHashNotAnotherVersion) {
    refreshWith(
        feedAddress,
        feedText(json::array({listedItem("changed", warmBody, "1.0"), listedItem("renamed", warmBody, "2.0"),
                              listedItem("odd", warmBody), listedItem("new", warmBody)})));
    // Same version "1.0" on both sides but another hash, so this one must count as an update.
    kv::feed::Item changed = *client.item("changed");
    changed.sha256 = hashOf("older bytes");
    client.recordInstalled(changed, "Community/Changed.kvpreset");
    // The reverse: the feed lists "2.0" and "1.0" is recorded, but the hash is the same, so there
    // is nothing to update.
    kv::feed::Item renamed = *client.item("renamed");
    renamed.version = "1.0";
    client.recordInstalled(renamed, "Community/Renamed.kvpreset");
    json installed = fileJson(folder / "installed.json");
    // An entry of the wrong type must read as not installed, without spoiling the entries beside
    // it.
    installed["odd"] = "not an entry";
    writeFile(folder / "installed.json", installed.dump());

    struct Expected {
        json installed;
        bool update;
    };
    // "installed" is the recorded version, not the listed one, which is why "renamed" expects
    // "1.0" although the feed says "2.0".
    std::map<std::string, Expected> const expected = {{"changed", {"1.0", true}},
                                                      {"renamed", {"1.0", false}},
                                                      {"odd", {nullptr, false}},
                                                      {"new", {nullptr, false}}};
    json const state = client.state();
    ASSERT_EQ(state["feed"]["items"].size(), 4u);
    for (json const& item : state["feed"]["items"]) {
        SCOPED_TRACE(item["id"].get<std::string>());
        Expected const& want = expected.at(item["id"]);
        EXPECT_EQ(item["installed"], want.installed);
        EXPECT_EQ(item["update"], want.update);
    }
    EXPECT_EQ(client.installedPath("changed"), "Community/Changed.kvpreset");
    EXPECT_EQ(client.installedPath("odd"), "");
    EXPECT_EQ(client.installedPath("new"), "");
    EXPECT_EQ(fileJson(folder / "installed.json")["renamed"], (json{{"kind", "preset"},
                                                                    {"version", "1.0"},
                                                                    {"sha256", hashOf(warmBody)},
                                                                    {"path", "Community/Renamed.kvpreset"}}));
}

TEST_F(FeedClient, DownloadDeliversOnlyTheBytesTheFeedLists) {
    EXPECT_EQ(client.download("warm-lead", server.transport()).error,
              "no feed has been read yet: refresh it first");
    refreshWith(feedAddress, feedText(json::array({listedItem("warm-lead", warmBody)})));
    std::string const fileAddress = "https://feeds.example/feed/files/warm-lead";
    std::string const size = std::to_string(warmBody.size());

    kv::feed::Download const unlisted = client.download("cold-lead", server.transport());
    // An id that is not listed leaves the returned item blank, while a listed item whose fetch
    // fails still comes back filled in.
    EXPECT_EQ(unlisted.error, "there is no 'cold-lead' in the feed");
    EXPECT_EQ(unlisted.item.id, "");
    EXPECT_EQ(client.download("warm-lead", kv::feed::Transport()).error, "this build cannot fetch a feed");

    // Length is checked before the hash: 27 and 29 bytes are reported as a wrong size, while 28
    // times 'x' passes that check and fails only on the hash.
    struct Case {
        std::string name;
        kv::feed::Response response;
        std::string error;
    } const cases[] = {
        {"a transport failure",
         {{}, "the address was redirected"},
         "could not download 'Warm Lead': the address was redirected"},
        {"a shorter body",
         {byteVector(warmBody.substr(1)), ""},
         "'Warm Lead' came to " + std::to_string(warmBody.size() - 1) + " bytes, not the " + size +
             " the feed lists: it was not installed"},
        {"a longer body",
         {byteVector(warmBody + " "), ""},
         "'Warm Lead' came to " + std::to_string(warmBody.size() + 1) + " bytes, not the " + size +
             " the feed lists: it was not installed"},
        {"other bytes",
         {byteVector(std::string(warmBody.size(), 'x')), ""},
         "'Warm Lead' does not match the hash the feed lists: it was not installed (the file was changed or "
         "damaged "
         "on the way)"},
        {"the listed bytes", {byteVector(warmBody), ""}, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        server.answers[fileAddress] = c.response;
        // Cleared for each case, so the count below proves one request per download, with no
        // second try after a failure.
        server.requests.clear();
        kv::feed::Download const download = client.download("warm-lead", server.transport());
        EXPECT_EQ(download.error, c.error);
        EXPECT_EQ(download.item.id, "warm-lead");
        // Bytes that failed a check are never handed over; the caller gets an empty list with the
        // error.
        EXPECT_EQ(download.bytes, c.error.empty() ? byteVector(warmBody) : std::vector<std::byte>{});
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(server.requests[0].url, fileAddress);
        // The limit is the listed size, 28, not a general maximum. The fake server ignores it, so
        // the 29-byte body still reaches the client's own check.
        EXPECT_EQ(server.requests[0].maxBytes, warmBody.size());
        // Listed files may be redirected, whereas the index is requested with redirects off.
        EXPECT_TRUE(server.requests[0].followRedirects);
    }
}

TEST_F(FeedClient, DamagedFilesReadAsEmpty) {
    refreshWith(feedAddress, feedText(json::array({listedItem("warm-lead", warmBody)})));
    // Taken before the files are damaged, since without a usable status.json the feed no longer
    // counts as read.
    kv::feed::Item const warm = client.item("warm-lead").value();
    writeFile(folder / "installed.json", "{\"warm-lead\": ");
    // Valid JSON of the wrong shape, where installed.json above is cut off in the middle; both
    // have to read as empty.
    writeFile(folder / "status.json", "[1, 2]");
    json const state = client.state();
    EXPECT_EQ(state["feed"], nullptr);  // no status, so no index that belongs to the address
    EXPECT_EQ(state["error"], nullptr);

    client.recordInstalled(warm, "Community/Warm Lead.kvpreset");
    // Recording starts afresh from the unreadable file and leaves one valid entry.
    EXPECT_EQ(fileJson(folder / "installed.json").size(), 1u);

    server.fail(feedAddress, "timed out");
    EXPECT_EQ(client.refresh(server.transport(), fetchTime), "");
    // No fetchedFrom or fetchedAt: the damaged status had nothing to carry over, so only the error
    // is written.
    EXPECT_EQ(fileJson(folder / "status.json"),
              (json{{"error", "could not read the feed: timed out"}, {"errorFor", feedAddress}}));

    // The same client object sees this change, so the address is read from the file and not from a
    // copy made at construction.
    writeFile(folder / "settings.json", "not json");
    EXPECT_EQ(client.url(), "");
    EXPECT_EQ(client.state()["url"], "");
}

TEST_F(FeedClient, AnswersWhileATransportRuns) {
    ASSERT_EQ(client.setUrl(feedAddress), "");
    // `entered` tells the test that the fetch has begun, and `release` lets it end. A promise can
    // be set only once, so the transport may run only once.
    std::promise<void> entered, release;
    std::string const body = feedText(json::array({listedItem("warm-lead", warmBody)}));
    kv::feed::Transport const slow = [&](kv::feed::Request const&) {
        entered.set_value();
        release.get_future().wait();
        return kv::feed::Response{byteVector(body), ""};
    };
    std::thread worker([&] { EXPECT_EQ(client.refresh(slow, fetchTime), ""); });
    entered.get_future().wait();
    // The fetch is under way on the worker: the client still answers here.
    EXPECT_EQ(client.state()["url"], feedAddress);
    // These calls must return while the fetch is held. If the client kept a lock across the
    // transport, they would block, `release` would never be set and the test would hang instead of
    // failing.
    EXPECT_EQ(client.state()["feed"], nullptr);
    EXPECT_EQ(client.installedPath("warm-lead"), "");
    release.set_value();
    // Joining first makes sure that refresh has stored its result before the state is read.
    worker.join();
    EXPECT_EQ(client.state()["feed"]["items"].size(), 1u);
}

}  // namespace
