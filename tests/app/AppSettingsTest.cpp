/*
 * Checks the text that AppSettings writes, how it reads such text back, and when a save touches
 * the disk. The file tests build an object on a path in a temporary folder, change it with set and
 * call save; the raw text, or a second object on the same path, then shows what reached the disk.
 * The read and write functions are also called directly where the text alone matters.
 */
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "TempHome.h"
#include "kv/app/AppSettings.h"
#include "kv/host/SharedLogger.h"

namespace {

namespace fs = std::filesystem;
using kv::app::AppSettings;
using kv::test::readText;
using kv::test::writeFile;

constexpr char const* header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n";

TEST(AppSettings, WritesTheExactFile) {
    kv::test::TempFolder temp;
    fs::path const file = temp / "Korvel.settings";
    AppSettings settings(file);
    settings.set("window", "fs 0 0 800 600");
    settings.set("filterState", "3.gI1X");
    ASSERT_TRUE(settings.save());
    // Entries come out in name order, not in the order of the set calls: "filterState" was set
    // second but is written first.
    EXPECT_EQ(readText(file), std::string(header) +
                                  "  <VALUE name=\"filterState\" val=\"3.gI1X\"/>\n"
                                  "  <VALUE name=\"window\" val=\"fs 0 0 800 600\"/>\n"
                                  "</PROPERTIES>\n");
    EXPECT_EQ(AppSettings::write({}), std::string(header) + "</PROPERTIES>\n");
}

TEST(AppSettings, EscapedValuesReadBackUnchanged) {
    struct Case {
        char const* value;
        char const* written;
    };
    // Besides the five markup characters, tab, line feed and carriage return are written as
    // numeric references. Bytes above ASCII go through untouched, even a lone 0xFF that is not
    // valid UTF-8.
    Case const cases[] = {
        {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
        {"one\ntwo", "one&#10;two"},
        {"\t\r'>", "&#9;&#13;&apos;&gt;"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.written);
        kv::test::TempFolder temp;
        AppSettings settings(temp / "s.settings");
        settings.set("k", c.value);
        ASSERT_TRUE(settings.save());
        std::string const text = readText(temp / "s.settings");
        // The written form is checked as well as the round trip, since an escape left out by both
        // writer and reader would still read back unchanged.
        EXPECT_NE(text.find(std::string("val=\"") + c.written + "\"/>"), std::string::npos) << text;
        EXPECT_EQ(AppSettings(temp / "s.settings").get("k"), c.value);
    }
}

TEST(AppSettings, ReadsWhatTheScannerAccepts) {
    using Entries = AppSettings::Entries;
    struct Case {
        char const* text;
        std::optional<Entries> entries;
    };
    // A text without a complete PROPERTIES start tag gives nullopt, while an empty root gives an
    // empty set; a closing tag is not required. For a repeated name the last value wins.
    // Hexadecimal 41 is 65, so "&#x41;&#66;" reads as "AB"; a number that does not parse becomes
    // "?", and an unknown entity stays as typed.
    Case const cases[] = {
        {"<PROPERTIES><VALUE name='k' val='v'/></PROPERTIES>", Entries{{"k", "v"}}},
        {"<PROPERTIES><VALUE name=\"k\"/></PROPERTIES>", Entries{{"k", ""}}},
        {"<PROPERTIES>\n<VALUE name=\"a\" val=\"&#x41;&#66;\"/>\n<VALUE name=\"b\" val=\"&#xZZ;\"/>"
         "<VALUE name=\"c\" val=\"&unknown;\"/><VALUE name=\"d\" val=\"x & y\"/>",
         Entries{{"a", "AB"}, {"b", "?"}, {"c", "&unknown;"}, {"d", "x & y"}}},
        {"<PROPERTIES><VALUE name=\"k\" val=\"1\"/><VALUE name=\"k\" val=\"2\"/>", Entries{{"k", "2"}}},
        // Elements that do not scan, or have no name, are skipped.
        {"<PROPERTIES><VALUE val=\"x\"/><VALUE name=\"k\" val=x/><VALUE name=\"ok\" val=\"1\"/>",
         Entries{{"ok", "1"}}},
        {"<PROPERTIES/>", Entries{}},
        {"<PROPERTIESX><VALUE name=\"k\" val=\"v\"/></PROPERTIESX>", std::nullopt},
        {"<PROPERTIES", std::nullopt},
        {"", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AppSettings::read(c.text), c.entries);
    }
}

TEST(AppSettings, ForeignOrMissingFileGivesNoValues) {
    kv::test::TempFolder temp;
    EXPECT_EQ(AppSettings(temp / "missing").get("window"), "");
    writeFile(temp / "foreign", std::string_view("{\"window\": \"1 2 3 4\"}"));
    AppSettings foreign(temp / "foreign");
    EXPECT_EQ(foreign.get("window"), "");
    // Saving replaces the foreign text as a whole, so the new object finds an ordinary settings
    // file.
    foreign.set("window", "1 2 3 4");
    ASSERT_TRUE(foreign.save());
    EXPECT_EQ(AppSettings(temp / "foreign").get("window"), "1 2 3 4");
}

TEST(AppSettings, OnlyAChangedValueIsSaved) {
    kv::test::TempFolder temp;
    fs::path const file = temp / "s.settings";
    writeFile(file, std::string(header) + "  <VALUE name=\"k\" val=\"v\"/>\n</PROPERTIES>\n");
    AppSettings settings(file);
    // With the file gone after loading, its mere existence tells whether a save wrote anything.
    fs::remove(file);
    settings.set("k", "v");
    settings.set("absent", "");  // added, but nothing changed
    EXPECT_TRUE(settings.save());
    EXPECT_FALSE(fs::exists(file));
    settings.set("k", "w");
    EXPECT_TRUE(settings.save());
    // The empty "absent" entry did not cause a save by itself, but it is written along with the
    // next real change.
    EXPECT_EQ(readText(file), std::string(header) +
                                  "  <VALUE name=\"absent\" val=\"\"/>\n"
                                  "  <VALUE name=\"k\" val=\"w\"/>\n"
                                  "</PROPERTIES>\n");
}

TEST(AppSettings, FailedSaveIsLoggedAndTriedAgain) {
    kv::test::TempHome home;
    std::shared_ptr<kv::diag::Logger> const log = kv::sharedLogger::get();
    // A regular file in the folder's place makes creating the folder fail whatever rights the user
    // running the tests has.
    fs::path const blocked = home.path() / "blocked";
    writeFile(blocked, std::string_view("a file where a folder should be"));
    AppSettings settings(blocked / "Korvel.settings");
    settings.set("window", "1 2 3 4");
    EXPECT_FALSE(settings.save());
    std::string const last = log->recent(1).front();
    EXPECT_NE(last.find("warning[app] the settings were not saved: could not make " + blocked.string()),
              std::string::npos)
        << last;

    // Still unsaved: once the way is clear, the next save writes.
    fs::remove(blocked);
    // There is no set between the two saves, so a failed save that forgot its pending change would
    // write nothing here.
    EXPECT_TRUE(settings.save());
    EXPECT_EQ(AppSettings(blocked / "Korvel.settings").get("window"), "1 2 3 4");
}

TEST(AppSettings, DefaultFileIsInTheConfigurationFolder) {
    kv::test::TempHome home;
    EXPECT_EQ(AppSettings::defaultFile(), home.configRoot() / "Korvel.settings");
}

}  // namespace
