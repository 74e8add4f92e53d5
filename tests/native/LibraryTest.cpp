/*
 * Tests opening a shared library by path: only exported symbols are found, the file stays mapped
 * until the last shared holder lets go, and a refused open returns null with the reason in the
 * error string. Whether a file is mapped is asked of the dynamic loader itself, not of the object
 * under test.
 */
#include "kv/native/Library.h"

#include "LoadedLibrary.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using kvtest::isLoaded;
using kv::native::Library;

namespace {
fs::path scratchFile(char const* name, char const* content) {
    fs::path const path = fs::temp_directory_path() / name;
    std::ofstream(path) << content;
    return path;
}
}  // namespace

TEST(Library, FindsTheEntryPointAndClosesWithItsLastHolder) {
    fs::path const path = KVTEST_GAIN;
    std::string error;
    auto library = Library::open(path, error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_NE(library->symbol("kv_module_entry"), nullptr);
    EXPECT_EQ(library->symbol("gain_process"), nullptr);  // static, not exported
    EXPECT_TRUE(isLoaded(path));

    auto const second = library;
    // One of two holders lets go here; a close tied to the first reset would fail the next check.
    library.reset();
    EXPECT_TRUE(isLoaded(path));
    const_cast<std::shared_ptr<Library>&>(second).reset();
    EXPECT_FALSE(isLoaded(path));
}

TEST(Library, GivesTheLoadersReasonWhenItRefusesAFile) {
    fs::path const notALibrary = scratchFile("kv-native-not-a-library.so", "just text\n");
    struct Case {
        fs::path path;
        // Only a part of the message, because the rest is the system loader's own wording.
        char const* expectedInError;
    } const cases[] = {
        {notALibrary, "kv-native-not-a-library.so"},
        {fs::temp_directory_path() / "kv-native-missing.so", "No such file"},
        // A bare name is a file in the current folder, never a system library found by search.
        {"libc.so.6", "libc.so.6"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(Library::open(c.path, error), nullptr);
        EXPECT_NE(error.find(c.expectedInError), std::string::npos) << error;
    }
    fs::remove(notALibrary);
}
