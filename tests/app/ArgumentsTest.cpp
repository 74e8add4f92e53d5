/*
 * Checks how a command line becomes an Arguments value, and the texts made from it for help and
 * for ignored words. The tests parse through one helper with fixed default paths, so a path that
 * was not given shows up as its default.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/app/Arguments.h"

namespace {

using kv::app::Arguments;

Arguments read(std::vector<char const*> const& arguments) {
    Arguments defaults;
    defaults.settings = "/default/Korvel.settings";
    defaults.data = "/default/Korvel";
    return kv::app::parseArguments(arguments, defaults);
}

TEST(Arguments, MatchedByTheirWholeText) {
    struct Case {
        std::vector<char const*> arguments;
        bool audio, check;
        std::string settings, data;
    };
    // An option that takes a value takes the next word whatever it looks like: "--data --check"
    // sets the folder to "--check" and leaves check off. An empty word counts as a value too. When
    // an option is repeated the last one wins, and one at the very end, with no value after it,
    // leaves the default.
    for (Case const& row : std::vector<Case>{
             {{}, true, false, "/default/Korvel.settings", "/default/Korvel"},
             {{"--no-audio", "--check"}, false, true, "/default/Korvel.settings", "/default/Korvel"},
             {{"--data", "here", "--settings", "rel/F"}, true, false, "rel/F", "here"},
             {{"--data", "first", "--data", "second"}, true, false, "/default/Korvel.settings", "second"},
             {{"--data"}, true, false, "/default/Korvel.settings", "/default/Korvel"},
             {{"--check", "--settings"}, true, true, "/default/Korvel.settings", "/default/Korvel"},
             {{"--data=joined", "--settings=F", "--no-aud", "--checks", "-check", "--NO-AUDIO"},
              true,
              false,
              "/default/Korvel.settings",
              "/default/Korvel"},
             {{"--data", "--check"}, true, false, "/default/Korvel.settings", "--check"},
             {{"stray", "--settings", "", "--no-audio"}, false, false, "", "/default/Korvel"}}) {
        Arguments const parsed = read(row.arguments);
        std::string shown;
        for (char const* argument : row.arguments) shown += std::string(argument) + " ";
        EXPECT_EQ(parsed.audio, row.audio) << shown;
        EXPECT_EQ(parsed.check, row.check) << shown;
        EXPECT_EQ(parsed.settings.string(), row.settings) << shown;
        EXPECT_EQ(parsed.data.string(), row.data) << shown;
    }
}

TEST(Arguments, HelpVersionAndWhatWasIgnored) {
    Arguments const parsed = read({"--version", "stray", "--help", "--data=joined", "--data"});
    EXPECT_TRUE(parsed.help);
    EXPECT_TRUE(parsed.version);
    // Ignored words keep their command line order, and a final "--data" without a value is among
    // them.
    EXPECT_EQ(parsed.ignored, (std::vector<std::string>{"stray", "--data=joined", "--data"}));
    EXPECT_EQ(kv::app::ignoredWarning(parsed),
              "korvel: ignored arguments 'stray' '--data=joined' '--data' (see --help)\n");
    // With nothing ignored the text is empty, not a warning with an empty list.
    EXPECT_EQ(kv::app::ignoredWarning(read({"--check"})), "");

    // The help text must show the default paths it was given as well as the options.
    std::string const help = kv::app::helpText(read({}));
    for (char const* option : {"--no-audio", "--check", "--data", "--settings", "--help", "--version",
                               "/default/Korvel.settings", "/default/Korvel"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
