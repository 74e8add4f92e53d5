/*
 * Checks the functions that read a whole file as text, as bytes or as JSON under a size cap. Each
 * case writes or creates something in a temporary folder, reads it and compares both the returned
 * optional and the reported problem. The two must agree: a value comes back exactly when the
 * problem is none.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "SmallStack.h"
#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"

namespace {

namespace fs = std::filesystem;
using kv::FileProblem;

// The two answers differ where the file can be read but its content does not parse: the text
// reader then reports none and the JSON reader notJson. A file over its cap gets tooLarge from
// both.
struct ReadCase {
    char const* what;
    std::string content;  ///< written to the file unless `make` is set
    std::uint64_t maxBytes;
    FileProblem textProblem;  ///< readFile's answer
    FileProblem jsonProblem;  ///< readJsonFile's answer
};

// Exactly the cap is read and one byte past it is refused unopened; the JSON reader
// refuses what the depth-limited parse refuses.
TEST(ReadFile, ReadsWholeFilesUpToTheirCap) {
    // An empty file fits a cap of 0 because 0 bytes do not exceed it, yet empty text is not JSON.
    // "[1, 2]" has exactly 6 bytes, and the trailing space in the next case makes 7, which is
    // refused although the JSON would be valid.
    ReadCase const cases[] = {
        {"empty file, cap 0", "", 0, FileProblem::none, FileProblem::notJson},
        {"exactly the cap", "[1, 2]", 6, FileProblem::none, FileProblem::none},
        {"one byte past the cap", "[1, 2] ", 6, FileProblem::tooLarge, FileProblem::tooLarge},
        {"not JSON", "{\"a\": }", 100, FileProblem::none, FileProblem::notJson},
        {"JSON with a comment", "[1] // no", 100, FileProblem::none, FileProblem::notJson},
        {"nested past the limit", kv::test::nestedArraysText(kv::maxJsonDepth + 1), 1000, FileProblem::none,
         FileProblem::notJson},
    };
    kv::test::TempFolder folder;
    for (ReadCase const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path const file = folder / "file.json";
        kv::test::writeFile(file, std::string_view(c.content));

        // No case expects unreadable, so a reader that left the problem unset on success would be
        // noticed.
        FileProblem problem = FileProblem::unreadable;
        std::optional<std::string> const text = kv::readFile(file, c.maxBytes, &problem);
        EXPECT_EQ(problem, c.textProblem);
        EXPECT_EQ(text.has_value(), c.textProblem == FileProblem::none);
        if (text) {
            EXPECT_EQ(*text, c.content);
        }

        std::optional<std::vector<std::byte>> const bytes = kv::readFileBytes(file, c.maxBytes, &problem);
        EXPECT_EQ(problem, c.textProblem);
        if (bytes) {
            EXPECT_EQ(bytes->size(), c.content.size());
        }

        // The JSON reader takes the same cap, so size is judged before syntax: a file that is too
        // large never reports notJson here.
        std::optional<kv::json> const value = kv::readJsonFile(file, c.maxBytes, &problem);
        EXPECT_EQ(problem, c.jsonProblem);
        EXPECT_EQ(value.has_value(), c.jsonProblem == FileProblem::none);
    }
}

// Nothing that is not a regular file is opened: a pipe would make the reader wait for a
// writer that never comes.
TEST(ReadFile, OnlyRegularFilesAreRead) {
    kv::test::TempFolder folder;
    fs::create_directories(folder / "a folder");
    // This must succeed, because without the pipe its case would report missing for the wrong
    // reason and prove nothing.
    ASSERT_EQ(::mkfifo((folder / "a pipe").c_str(), 0644), 0);
    kv::test::writeFile(folder / "target", std::string_view("[true]"));
    fs::create_symlink(folder / "target", folder / "a link");
    struct Case {
        char const* name;
        FileProblem expected;
    } const cases[] = {
        {"missing", FileProblem::missing},
        {"a folder", FileProblem::missing},
        {"a pipe", FileProblem::missing},
        {"a link", FileProblem::none},  // a link to a regular file reads as that file
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FileProblem problem = FileProblem::unreadable;
        // A folder and a pipe give the same answer as a name that does not exist, so callers
        // cannot tell these apart by the problem.
        std::optional<kv::json> const value = kv::readJsonFile(folder / c.name, 1000, &problem);
        EXPECT_EQ(problem, c.expected);
        EXPECT_EQ(value.has_value(), c.expected == FileProblem::none);
    }
}

TEST(ReadFile, SharedWordsNameTheProblem) {
    // No problem gives empty words, so the text alone shows whether there is something to report.
    EXPECT_EQ(kv::wordsFor(FileProblem::none), "");
    EXPECT_EQ(kv::wordsFor(FileProblem::missing), "the file is missing");
    EXPECT_EQ(kv::wordsFor(FileProblem::tooLarge), "the file is too large");
    EXPECT_EQ(kv::wordsFor(FileProblem::unreadable), "the file cannot be read");
    EXPECT_EQ(kv::wordsFor(FileProblem::notJson), "the file is not JSON");
}

}  // namespace
