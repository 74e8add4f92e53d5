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

}  // namespace
