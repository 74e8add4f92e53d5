/*
 * Checks the comparison of a stored feed index with the files it lists. The fixture builds a small
 * correct feed, and a table of cases then spoils one thing at a time, in a file or in the index,
 * and expects the exact texts. Between cases both files and the index are put back, so no case
 * depends on another. A second test covers an index that can't be used at all, where a single text
 * replaces the reports on items.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/feed/Build.h"
#include "kv/feed/Check.h"
#include "kv/feed/Sha256.h"
#include "kv/zip/WriteStored.h"

using kv::json;
using Texts = std::vector<std::string>;

namespace {

std::string const leadPreset =
    R"({"format": 1, "kind": "rig", "meta": {"name": "Lead"}, "rig": {"nodes": []}})";

// The archive holds pack.json alone, as a pack needs no modules for these tests.
std::string archiveText(std::string const& packJsonText) {
    std::vector<kv::zip::StoredFile> const files{{"pack.json", kv::test::byteVector(packJsonText)}};
    std::vector<std::byte> const bytes = *kv::zip::writeStored(files);
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

std::string packJsonFor(std::string const& id, std::string const& extra = "") {
    return R"({"id": ")" + id + R"(", "name": "N", "version": "1", "author": "A", "license": "L")" + extra +
           "}";
}

/// A feed folder with the preset "lead" (item 0) and the pack "big" (item 1), built and
/// stored; each case then changes the folder or its index.
class FeedCheck : public testing::Test {
protected:
    // The build must report no problems, or the cases would start from a broken feed. The index is
    // kept in memory only; index.json does not exist until store() is called.
    FeedCheck() {
        kv::test::writeFile(temp / "feed.json", R"({"license": "MIT"})");
        kv::test::writeFile(temp / "presets/Lead.kvpreset", leadPreset);
        kv::test::writeFile(temp / "packs/Big.kvpack", archiveText(packJsonFor("big")));
        kv::feed::Built const built = kv::feed::build(temp.path(), "now");
        EXPECT_EQ(built.problems, Texts{});
        index = built.index;
    }
    void store() { kv::test::writeFile(temp / "index.json", index.dump()); }
    // Returns a reference into the current index, so a change made through it reaches the file at
    // the next store().
    json& item(std::size_t i) { return index["items"][i]; }
    kv::test::TempFolder temp;
    json index;
};

}  // namespace

TEST_F(FeedCheck, ReportsEachListingTheFolderDoesNotMatch) {
    std::string const lead = "'lead': presets/Lead.kvpreset";
    std::string const size = std::to_string(leadPreset.size());
    std::string const packBytes = archiveText(packJsonFor("big"));
    // One text stands for several causes: no such file, a file longer than its listed size, and a
    // path that is not accepted.
    std::string const missing = " is missing, or larger than the size listed";
    struct Case {
        char const* what;
        std::function<void()> change;
        Texts expected;
    };
    // Shows which checks hide others. A shorter file is reported for its size and its content, but
    // not for its hash. An address on another host gives no text. An escaped path is judged after
    // decoding: "presets/%2E%2E/feed.json" is reported as missing although feed.json exists in the
    // folder.
    std::vector<Case> const cases{
        {"nothing changed", [] {}, {}},
        {"a file that grew",
         [&] { kv::test::writeFile(temp / "presets/Lead.kvpreset", leadPreset + " "); },
         {lead + missing}},
        {"a file that shrank and broke",
         [&] { kv::test::writeFile(temp / "presets/Lead.kvpreset", leadPreset.substr(1)); },
         {lead + " is " + std::to_string(leadPreset.size() - 1) + " bytes, not the " + size + " listed",
          lead + " is not a preset"}},
        {"same length, other bytes",
         [&] {
             std::string changed = leadPreset;
             // "Lame" is as long as "Lead" and the text remains a valid preset, so the hash is the
             // only thing left to differ.
             changed.replace(changed.find("Lead"), 4, "Lame");
             kv::test::writeFile(temp / "presets/Lead.kvpreset", changed);
         },
         {lead + " does not match its 'sha256'"}},
        {"an upper-case hash",
         [&] {
             std::string sha = item(0)["sha256"];
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values. The case expects no text, so hashes compare without regard to case.
             for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             item(0)["sha256"] = sha;
         },
         {}},
        {"a preset item naming a pack",
         [&] {
             // Taking the address, size and hash together keeps the listing consistent with the
             // file, so only the kind of content is wrong.
             for (char const* key : {"url", "size", "sha256"}) item(0)[key] = item(1)[key];
         },
         {"'lead': packs/Big.kvpack is not a preset"}},
        {"a pack item that is no pack",
         [&] {
             for (char const* key : {"url", "size", "sha256"}) item(1)[key] = item(0)[key];
         },
         {"'big': presets/Lead.kvpreset: it is not a zip archive"}},
        {"a pack item holding another pack",
         [&] { item(1)["id"] = "other"; },
         {"'other': packs/Big.kvpack holds the pack 'big'"}},
        {"a pack item holding native code",
         [&] {
             // Size and hash are updated to the new archive for the same reason: otherwise they
             // would be reported in place of the native code.
             std::string const native = archiveText(packJsonFor("big", R"(, "native": {"linux": "x.so"})"));
             kv::test::writeFile(temp / "packs/Big.kvpack", native);
             item(1)["size"] = native.size();
             item(1)["sha256"] = kv::feed::sha256Hex(kv::test::bytesOf(native));
         },
         {"'big': packs/Big.kvpack holds native code, which a feed does not carry"}},
        {"an address on another host",
         [&] { item(0)["url"] = "https://example.com/presets/Gone.kvpreset"; },
         {}},
        {"an escaped ..",
         [&] { item(0)["url"] = "presets/%2E%2E/feed.json"; },
         {"'lead': presets/../feed.json" + missing}},
        {"an escaped zero byte",
         [&] { item(0)["url"] = "presets/Lead.kvpreset%00.txt"; },
         {"'lead': presets/Lead.kvpreset" + std::string(1, '\0') + ".txt" + missing}},
        {"an escaped control byte",
         [&] { item(0)["url"] = "presets/Lead%1F.kvpreset"; },
         {"'lead': presets/Lead\x1f.kvpreset" + missing}},
        {"an escaped DEL byte",
         [&] { item(0)["url"] = "presets/Lead%7F.kvpreset"; },
         {"'lead': presets/Lead\x7f.kvpreset" + missing}},
        {"an escaped leading slash",
         [&] { item(0)["url"] = "%2Fetc/passwd"; },
         {"'lead': /etc/passwd" + missing}},
        {"an escaped backslash",
         [&] { item(0)["url"] = "presets%5CLead.kvpreset"; },
         {"'lead': presets\\Lead.kvpreset" + missing}},
        {"items the reader leaves out come first",
         [&] {
             // The number lands at index 2 and is reported as item 3, so the texts count from one.
             // The copy of "lead" is taken before its size is set to 1; the size complaint
             // therefore shows that the first listing is the one checked.
             index["items"].push_back(7);
             index["items"].push_back(item(0));
             item(0)["size"] = 1;
         },
         {"item 3 is not an object", "'lead' is listed twice; only the first is kept", lead + missing}},
        {"a file removed",
         [&] { std::filesystem::remove(temp / "packs/Big.kvpack"); },
         {"'big': packs/Big.kvpack" + missing}},
    };
    // The lambdas change the fixture's own index, so a copy is kept to start each case from.
    json const clean = index;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: restore files and index, apply the change, then store, since check()
        // reads only what is on disk. Writing both files again also brings back the one a case
        // removed.
        kv::test::writeFile(temp / "presets/Lead.kvpreset", leadPreset);
        kv::test::writeFile(temp / "packs/Big.kvpack", packBytes);
        index = clean;
        c.change();
        store();
        EXPECT_EQ(kv::feed::check(temp.path()), c.expected);
    }
}

TEST_F(FeedCheck, AnUnreadableIndexGivesOneText) {
    std::string const noIndex =
        "there is no index.json in " + temp.path().string() + " (or it is larger than 4194304 bytes)";
    // Nothing has called store() yet, so the file is really absent.
    EXPECT_EQ(kv::feed::check(temp.path()), Texts{noIndex});
    // One byte over the limit gives the same text as no file.
    kv::test::writeFile(temp / "index.json", std::string(4194305, ' '));
    EXPECT_EQ(kv::feed::check(temp.path()), Texts{noIndex});
    kv::test::writeFile(temp / "index.json", "{");
    EXPECT_EQ(kv::feed::check(temp.path()), Texts{"the feed is not valid JSON"});
    json many = index;
    // With the fixture's two items this makes 5002. The copies all share one id, yet no "listed
    // twice" texts appear: the count is refused first.
    for (std::size_t i = 0; i < 5000; ++i) many["items"].push_back(many["items"][0]);
    kv::test::writeFile(temp / "index.json", many.dump());
    EXPECT_EQ(kv::feed::check(temp.path()), Texts{"the feed lists more than 5000 items"});
}
