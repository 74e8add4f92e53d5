// An installed tree in a temporary prefix: `cmake --install` lays it out, and the
// installed program and plug-in find the factory content inside it (nothing else could
// give it to them: no content lies beside them and the system-wide folder is absent).
// Each program is started and stopped here by its process id.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "ContentEngine.h"
#include "DesktopTestHome.h"
#include "KorvelProcess.h"
#include "PrivateXvfb.h"
#include "TempFolder.h"
#include "TempHome.h"
#include "kv/base/Json.h"

namespace {

namespace fs = std::filesystem;
using kv::json;

/// Runs a shell command; its exit status, and its standard output in `output`.
int run(std::string const& command, std::string& output) {
    std::FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    int const status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::set<std::string> factoryPresetPaths() {
    std::set<std::string> paths;
    for (fs::directory_entry const& entry :
         fs::recursive_directory_iterator(kv::test::factoryContent / "presets"))
        if (entry.is_regular_file() && entry.path().extension() == ".kvpreset")
            paths.insert(entry.path().lexically_relative(kv::test::factoryContent).generic_string());
    return paths;
}

class InstalledTree : public testing::Test {
protected:
    InstalledTree() { kv::test::keepDesktopLocal(); }

    void SetUp() override {
        if (fs::exists("/usr/share/korvel/content"))
            GTEST_SKIP() << "a system-wide Korvel content folder would hide where the installed one is found";
        std::string output;
        int const status = run(std::string("'") + KV_CMAKE_COMMAND + "' --install '" + KV_BUILD_DIR +
                                   "' --prefix '" + prefix.string() + "' 2>&1",
                               output);
        ASSERT_EQ(status, 0) << output;
    }

    kv::test::TempHome home;
    fs::path const prefix = home.path() / "prefix";
};

TEST_F(InstalledTree, LaysOutTheProgramPlugInContentAndDesktopFiles) {
    for (char const* file : {"bin/korvel", "lib/clap/Korvel.clap", "share/applications/korvel.desktop",
                             "share/icons/hicolor/scalable/apps/korvel.svg",
                             "share/korvel/content/instruments/steel-string-di/steel-string-di.kvinst",
                             "share/korvel/content/cabs/closed-412-vintage.json",
                             "share/korvel/content/setlists/Factory Tour.kvsetlist"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_FALSE(fs::exists(prefix / "bin/content"));
    EXPECT_FALSE(fs::exists(prefix / "lib/clap/content"));
    EXPECT_NE(kv::test::readText(prefix / "share/applications/korvel.desktop").find("\nExec=korvel\n"),
              std::string::npos);
    // The installed content is the build's, file for file.
    std::size_t files = 0;
    for (fs::directory_entry const& entry : fs::recursive_directory_iterator(kv::test::factoryContent)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        fs::path const relative = entry.path().lexically_relative(kv::test::factoryContent);
        EXPECT_TRUE(fs::is_regular_file(prefix / "share/korvel/content" / relative)) << relative;
    }
    EXPECT_GT(files, 100u);
}

TEST_F(InstalledTree, TheProgramsFirstStartOffersTheFactoryPresets) {
    kv::test::PrivateXvfb server;
    if (server.display().empty()) GTEST_SKIP() << "no X server: " << server.why();
    fs::path const errors = home.path() / "errors.txt";
    kv::test::KorvelProcess korvel(
        prefix / "bin/korvel",
        {"--no-audio", "--check", "--settings", (home.path() / "K.settings").string(), "--data",
         (home.path() / "D").string()},
        {kv::test::desktopLeakOptions(home.path() / "leaks.supp"), "DISPLAY=" + server.display()}, errors);
    ASSERT_TRUE(korvel.started());
    std::optional<int> const status = korvel.wait(std::chrono::seconds(240));
    ASSERT_TRUE(status) << "the check run did not end";
    EXPECT_EQ(*status, 0) << kv::test::readText(errors);
    // The page asked for the presets as it started; the library's index lists what the
    // scan found: every factory preset, found as factory content.
    fs::path const index = home.dataRoot() / "Korvel/Library/presets/.index.json";
    ASSERT_TRUE(fs::is_regular_file(index));
    json const scanned = json::parse(kv::test::readText(index));
    std::set<std::string> listed;
    for (json const& entry : scanned["entries"]) {
        EXPECT_EQ(entry["source"], "factory") << entry.dump();
        listed.insert(entry["path"].get<std::string>());
    }
    EXPECT_EQ(listed, factoryPresetPaths());
}

TEST_F(InstalledTree, ThePlugInPlaysTheFactoryInstrument) {
    // Our CLAP host's tests, on the installed file: its default session plays a note only
    // when it found the instrument in the installed content.
    std::string output;
    std::string const command = "KORVEL_CLAP_FILE='" + (prefix / "lib/clap/Korvel.clap").string() + "' '" +
                                KV_CLAP_TESTS +
                                "' --gtest_filter=ClapPlugin.TheDefaultSessionPlaysTheFactoryInstrument 2>&1";
    EXPECT_EQ(run(command, output), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST_F(InstalledTree, QtractorsScannerFindsTheInstalledPlugIn) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "a sanitized plug-in file needs its runtime in the loading program";
#endif
#endif
    std::string scanner;
    if (run("dpkg -L qtractor 2>/dev/null | grep /qtractor_plugin_scan$", scanner) != 0 || scanner.empty())
        GTEST_SKIP() << "qtractor is not installed";
    scanner.erase(scanner.find('\n'));
    std::string output;
    run("echo 'CLAP:" + (prefix / "lib/clap/Korvel.clap").string() + "' | '" + scanner + "' 2>/dev/null",
        output);
    EXPECT_NE(output.find("|Korvel Instrument|0:2|1:0|76:0|"), std::string::npos) << output;
}

}  // namespace
