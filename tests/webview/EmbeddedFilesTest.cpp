#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "TempFolder.h"
#include "kv/webview/EmbeddedFiles.h"
#include "kv/webview/LicencesText.h"

namespace fs = std::filesystem;
using kv::webui::embeddedFiles;
using kv::webui::findEmbeddedFile;

namespace {

/// The page folder the build embedded, file by file (hidden entries are not the page's).
std::map<std::string, fs::path> builtPageFiles() {
    std::map<std::string, fs::path> files;
    fs::path const root(KV_PAGE_DIR);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().starts_with(".")) {
            // Skipping the entry alone would still walk into a hidden folder and collect what is
            // inside it.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // The key is the path below the root with forward slashes, the same form as the paths in
        // the table.
        if (it->is_regular_file()) files[it->path().lexically_relative(root).generic_string()] = it->path();
    }
    return files;
}

// An extension that is not listed gives an empty type, so a row with a new kind of file fails the
// comparison until it is added here, unless its own type is empty too.
std::string mimeTypeForPageFile(std::string const& path) {
    static std::map<std::string, std::string> const types{
        {".js", "text/javascript"}, {".css", "text/css"},    {".html", "text/html"}, {".txt", "text/plain"},
        {".svg", "image/svg+xml"},  {".webp", "image/webp"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
    };
    auto const found = types.find(fs::path(path).extension().string());
    return found == types.end() ? "" : found->second;
}

}  // namespace

TEST(EmbeddedFiles, TheTableHoldsThePageAsBuilt) {
    auto const files = builtPageFiles();
    // Stops at once when the folder is missing its files, since every row would then fail for the
    // same reason.
    ASSERT_FALSE(files.empty()) << KV_PAGE_DIR;
    std::set<std::string> rows;
    std::string previous;
    for (kv::webui::EmbeddedFile const& file : embeddedFiles()) {
        std::string const path(file.path);
        // Strictly ascending order rules out duplicate rows as well.
        EXPECT_TRUE(previous.empty() || previous < path) << "byte order: " << previous << " before " << path;
        previous = path;
        rows.insert(path);
        bool const atRoot = path == "index.html" || path == "third-party-licences.txt";
        EXPECT_TRUE(atRoot || path.starts_with("assets/")) << path;
        EXPECT_EQ(file.mimeType, mimeTypeForPageFile(path)) << path;
        auto const built = files.find(path);
        // The test has to end here when there is no such file, because the next check reads
        // through the iterator.
        ASSERT_NE(built, files.end()) << path << " is not in " << KV_PAGE_DIR;
        EXPECT_TRUE(file.data == kv::test::readText(built->second))
            << path << ": bytes differ from the built file";
    }
    EXPECT_TRUE(rows.contains("index.html"));
    EXPECT_TRUE(rows.contains("third-party-licences.txt"));
    // The other direction: a built file left out of the table would pass the loop above unnoticed.
    for (auto const& [path, file] : files) EXPECT_TRUE(rows.contains(path)) << path << " was not embedded";
}

TEST(EmbeddedFiles, AddressesFindTheirRows) {
    struct Case {
        std::string path;
        std::optional<std::string> row;
    };
    // The query and fragment are cut off and leading slashes are dropped; what remains must match
    // a row exactly, including its case. Only an empty remainder means index.html: a folder or an
    // unknown name finds nothing and does not fall back to the start page.
    Case const cases[] = {
        {"/", "index.html"},           {"", "index.html"},
        {"/?page=2", "index.html"},    {"/#top", "index.html"},
        {"/index.html", "index.html"}, {"//third-party-licences.txt", "third-party-licences.txt"},
        {"/Index.html", std::nullopt}, {"/content/", std::nullopt},
        {"/assets/", std::nullopt},    {"/missing.js", std::nullopt},
    };
    for (Case const& c : cases) {
        auto const found = findEmbeddedFile(c.path);
        EXPECT_EQ(found ? std::optional<std::string>(found->path) : std::nullopt, c.row) << c.path;
    }
    // Every row by its own address, with one or two slashes and a query.
    for (kv::webui::EmbeddedFile const& file : embeddedFiles()) {
        std::string const path(file.path);
        for (std::string const& address : {"/" + path, "//" + path, "/" + path + "?v=1"}) {
            auto const found = findEmbeddedFile(address);
            ASSERT_TRUE(found) << address;
            EXPECT_EQ(found->path, file.path);
            // The same pointer, not just equal bytes: a lookup hands out the table's own data
            // without copying it.
            EXPECT_EQ(found->data.data(), file.data.data());
        }
    }
}

TEST(Notices, TheTextCarriesTheTermsThePackagesAndThePagesLicences) {
    std::string_view const text = kv::notices::licencesText();
    EXPECT_TRUE(text.starts_with("Korvel ")) << text.substr(0, 40);
    // The line breaks on both sides make the name stand on a line of its own; a mention inside a
    // sentence or a longer name does not count.
    for (char const* package : {"libwebkit2gtk-4.1-0, libjavascriptcoregtk-4.1-0", "libgtk-3-0",
                                "libsndfile1", "nlohmann-json3-dev", "libssl3"})
        EXPECT_NE(text.find(std::string("\n") + package + "\n"), std::string_view::npos) << package;
    std::string const pageLicences = kv::test::readText(fs::path(KV_PAGE_DIR) / "third-party-licences.txt");
    // Every text ends with an empty one, so without this the next check would prove nothing.
    ASSERT_FALSE(pageLicences.empty());
    EXPECT_TRUE(text.ends_with(pageLicences));
    // Each copyright file whole: WebKit's, which both of its packages share, only once.
    std::string const webkit = kv::test::readText("/usr/share/doc/libwebkit2gtk-4.1-0/copyright");
    auto const first = text.find(webkit);
    // Needed before the second search too: first + 1 would wrap round to 0 if nothing had been
    // found.
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(text.find(webkit, first + 1), std::string_view::npos);
}
