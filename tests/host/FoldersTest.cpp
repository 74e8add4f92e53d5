/*
 * Checks that folder lookups follow the environment: the two XDG roots with their variable set,
 * unset and relative, then the user's folders and the program's own paths. ScopedVariable changes
 * a variable for one block and puts it back, so the tests do not disturb each other. HOME and the
 * user-dirs.dirs file must be in place before they run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kv/platform/Folders.h"

namespace {

namespace fs = std::filesystem;

/// Sets a variable for one scope.
class ScopedVariable {
public:
    // A null value unsets the variable for the scope. The name is kept as a pointer, so it must
    // outlive the object, as a literal does.
    ScopedVariable(char const* name, char const* value) : name(name) {
        // The old value is copied into a string, because the pointer from getenv may not survive
        // the setenv below.
        if (char const* old = std::getenv(name)) saved = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    char const* name;
    // Empty means the variable was not set, which is not the same as set to an empty text; the
    // destructor restores either state.
    std::optional<std::string> saved;
};

fs::path home() {
    return std::getenv("HOME");
}

TEST(Folders, FollowTheXdgVariables) {
    struct Case {
        char const* variable;
        fs::path (*folder)();
        char const* underHome;
    };
    for (Case const& c : {Case{"XDG_DATA_HOME", &kv::platform::userDataRoot, ".local/share"},
                          Case{"XDG_CONFIG_HOME", &kv::platform::applicationSupport, ".config"}}) {
        SCOPED_TRACE(c.variable);
        {
            ScopedVariable set(c.variable, "/elsewhere/data");
            EXPECT_EQ(c.folder(), "/elsewhere/data");
        }
        {
            ScopedVariable unset(c.variable, nullptr);
            EXPECT_EQ(c.folder(), home() / c.underHome);
        }
        {
            // The XDG rules ignore relative paths.
            ScopedVariable relative(c.variable, "relative/data");
            EXPECT_EQ(c.folder(), home() / c.underHome);
        }
    }
}

TEST(Folders, UserFoldersComeFromUserDirsElseHome) {
    // The test home's user-dirs.dirs names the music folder only.
    EXPECT_EQ(kv::platform::userMusic(), home() / "Tunes");
    EXPECT_EQ(kv::platform::userDocuments(), home());
}

TEST(Folders, ProgramFilesNameThisTestProgram) {
    fs::path const executable = kv::platform::hostApplication();
    EXPECT_EQ(executable.filename(), "kv_host_tests");
    EXPECT_TRUE(executable.is_absolute());
    // The host library is linked into the program, so its code lies in the program's file.
    EXPECT_EQ(kv::platform::currentModule(), executable);
    fs::path const folder = executable.parent_path();
    // A program in a folder named "bin" counts as installed one level up: /x/bin/kv_host_tests
    // gives /x, while /x/build/kv_host_tests gives /x/build.
    EXPECT_EQ(kv::platform::currentApplication(), folder.filename() == "bin" ? folder.parent_path() : folder);
}

}  // namespace
