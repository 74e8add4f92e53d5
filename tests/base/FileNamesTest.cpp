/*
 * Checks two helpers for file names: one finds paths that would collide where case is ignored, the
 * other quotes a name for display with its control bytes made visible.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv/base/FileNames.h"

namespace {

using Clash = std::optional<std::pair<std::string, std::string>>;

TEST(CaseOnlyClash, FindsNamesOfOneFolderThatDifferOnlyInCase) {
    struct Case {
        char const* what;
        std::vector<std::string> paths;
        Clash clash;
    };
    // A clash is reported as the two paths in input order, cut at the part that differs:
    // "T/irs/a.wav" and "T/IRS/b.wav" give "T/irs" and "T/IRS". Parts are compared within one
    // parent folder, and an exact repeat is no clash.
    std::vector<Case> const cases = {
        {"none", {"pack.json", "irs/a.wav", "irs/b.wav"}, std::nullopt},
        {"files", {"pack.json", "PACK.JSON"}, std::pair{std::string("pack.json"), std::string("PACK.JSON")}},
        {"files in a folder",
         {"irs/Room.wav", "irs/room.WAV"},
         std::pair{std::string("irs/Room.wav"), std::string("irs/room.WAV")}},
        {"folders with other files",
         {"T/irs/a.wav", "T/IRS/b.wav"},
         std::pair{std::string("T/irs"), std::string("T/IRS")}},
        {"a file beside a folder", {"a/x.txt", "A"}, std::pair{std::string("a"), std::string("A")}},
        {"the same name in other folders", {"a/x.txt", "b/X.txt"}, std::nullopt},
        {"one name twice", {"a.wav", "a.wav"}, std::nullopt},
        {"letters beyond ASCII are not folded", {"\xC3\xA9.wav", "\xC3\x89.wav"}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kv::caseOnlyClash(c.paths), c.clash);
    }
}

TEST(QuotedName, EscapesControlBytesAndKeepsTheRest) {
    struct Case {
        std::string name, quoted;
    };
    // The name with a zero byte is built with its length, 9 + 1 + 1 = 11, so the byte and the "x"
    // after it are kept. A byte that is not valid UTF-8 becomes the replacement character, while a
    // backslash stays single.
    std::vector<Case> const cases = {
        {"Room.wav", "'Room.wav'"},
        {"caf\xC3\xA9 a\\b", "'caf\xC3\xA9 a\\b'"},
        {"pack.json\n", "'pack.json\\n'"},
        {"a\rb\tc", "'a\\rb\\tc'"},
        {std::string("pack.json\0x", 11), "'pack.json\\0x'"},
        {"\x1b[31mred\x7f", "'\\x1b[31mred\\x7f'"},
        {"bad\xFF", "'bad\xEF\xBF\xBD'"},
        {"", "''"},
    };
    for (Case const& c : cases) EXPECT_EQ(kv::quotedName(c.name), c.quoted) << c.quoted;
}

}  // namespace
