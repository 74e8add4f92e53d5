// The install command and the real install script on a temporary install folder: the
// app is a sleeping child, the new bin/korvel a script that records its start.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "UpdateTestSupport.h"
#include "kv/platform/Process.h"
#include "kv/update/Install.h"
#include "kv/zip/WriteStored.h"

namespace {

namespace fs = std::filesystem;
using kv::test::readText;
using kv::test::writeFile;

TEST(UpdateInstall, NamesDownloadedFilesSafely) {
    struct Case {
        std::string address, name;
    };
    std::vector<Case> const cases = {
        {"https://u.example/files/Korvel-1.2.0.zip", "Korvel-1.2.0.zip"},
        {"https://u.example/files/", "update"},
        {"https://u.example/files/.zip", "update.zip"},
        {"https://u.example/files/My%20Korvel.zip", "My_Korvel.zip"},
        {"https://u.example/files/a.zip?token=1/2#part", "a.zip"},
        {"https://u.example/files/b%2Fc.zip", "b_c.zip"},
        {"https://u.example/files/%2e%2e", "update.."},
        {"https://u.example/files/bad%zz.zip", "bad_zz.zip"},
        {"https://u.example/files/K\xc3\xb6rvel.zip", "K__rvel.zip"},
        {"plain", "plain"},
        {"", "update"},
    };
    for (Case const& c : cases) EXPECT_EQ(kv::update::fileNameOf(c.address), c.name) << c.address;
}

TEST(UpdateInstall, BuildsTheCommandForReplacingOnly) {
    std::string const sha256(64, 'a');
    auto const command = kv::update::installCommand("replace", "/home/a/Updates/staged/K.zip", "/opt/korvel",
                                                    4242, false, sha256);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, "/bin/sh");
    std::vector<std::string> const expected = {"-c",
                                               std::string(kv::update::installScript()),
                                               "korvel-update",
                                               "4242",
                                               "/home/a/Updates/staged/K.zip",
                                               "/opt/korvel",
                                               "0",
                                               sha256};
    EXPECT_EQ(command->arguments, expected);
    EXPECT_EQ(kv::update::installCommand("replace", "a", "b", 1, true, sha256)->arguments.at(6), "1");
    for (char const* kind : {"manual", "installer", "", "Replace"})
        EXPECT_FALSE(kv::update::installCommand(kind, "a", "/opt/korvel", 1, true, sha256)) << kind;
}

TEST(UpdateInstall, ReplacesOnlySelfContainedFoldersOutsideUsr) {
    kv::test::TempFolder folder;
    fs::path const good = folder / "korvel";
    kv::test::makeInstallFolder(good, "1.0.0");
    fs::create_directories(folder / "unmarked");
    fs::create_symlink(good, folder / "linked");
    writeFile(folder / "file", std::string_view("x"));
    struct Case {
        fs::path root;
        std::string problem;
    };
    std::vector<Case> const cases = {
        {good, ""},
        {"korvel", "the install folder 'korvel' is not an absolute path"},
        {good.string() + "/", "the install folder '" + good.string() + "/' is not a plain folder path"},
        {folder / "x/../korvel",
         "the install folder '" + (folder / "x/../korvel").string() + "' is not a plain folder path"},
        {"/", "the install folder '/' is not a plain folder path"},
        {folder / "missing", "there is no install folder '" + (folder / "missing").string() + "'"},
        {folder / "file", "there is no install folder '" + (folder / "file").string() + "'"},
        {folder / "linked", "there is no install folder '" + (folder / "linked").string() + "'"},
        {folder / "unmarked", "'" + (folder / "unmarked").string() +
                                  "' has no korvel-self-contained file: it is not a self-contained install"},
    };
    for (Case const& c : cases) EXPECT_EQ(kv::update::installRootProblem(c.root), c.problem) << c.root;
    // A system install under /usr, named as such or reached through a link, is refused
    // whether it is marked or not.
    fs::create_directory_symlink("/usr", folder / "system");
    EXPECT_EQ(kv::update::installRootProblem("/usr/share"),
              "'/usr/share' lies under /usr: the system's package manager updates it");
    EXPECT_EQ(kv::update::installRootProblem(folder / "system/share"),
              "'" + (folder / "system/share").string() +
                  "' lies under /usr: the system's package manager updates it");
}

bool toolsPresent() {
    return fs::exists("/usr/bin/unzip") && kv::platform::run("/bin/sh", {"-c", "command -v zip"}) == 0;
}

/// The sleeping stand-in for the app, and the install script, as child processes this
/// test starts, waits for and (the sleeper) stops by their ids.
class InstallScript : public testing::Test {
protected:
    void TearDown() override {
        if (sleeper > 0) {
            ::kill(sleeper, SIGKILL);
            ::waitpid(sleeper, nullptr, 0);
        }
    }

    /// The archive of a new install folder "Korvel-2.0.0/" holding `content`, made by
    /// zip, which keeps bin/korvel executable as a release archive does.
    fs::path makeArchive(std::string_view content) {
        kv::test::makeInstallFolder(folder / "staging/Korvel-2.0.0", content, record);
        fs::path const archive = folder / "Updates/staged/Korvel-2.0.0.zip";
        fs::create_directories(archive.parent_path());
        int const status =
            kv::platform::run("/bin/sh", {"-c", "cd \"$1\" && zip -qr \"$2\" .", "make-archive",
                                          (folder / "staging").string(), archive.string()});
        EXPECT_EQ(status, 0) << "zip failed";
        return archive;
    }

    /// Starts the script for `archive` over `root` (with an extra PATH folder in front when
    /// given), told that the archive's SHA-256 is `sha256` (the archive's own when empty);
    /// the script's process id.
    int startScript(fs::path const& archive, int appProcess, std::string const& pathFront = {},
                    std::string sha256 = {}) {
        if (sha256.empty()) sha256 = kv::feed::sha256Hex(kv::test::bytesOf(readText(archive)));
        auto const command =
            kv::update::installCommand("replace", archive.string(), root.string(), appProcess, true, sha256);
        std::vector<std::string> arguments;
        std::string const path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
        arguments.push_back("PATH=" + (pathFront.empty() ? path : pathFront + ":" + path));
        fs::create_directories(temporary);
        arguments.push_back("TMPDIR=" + temporary.string());
        arguments.push_back(command->program);
        arguments.insert(arguments.end(), command->arguments.begin(), command->arguments.end());
        return kv::platform::detail::spawn("/usr/bin/env", arguments, false);
    }

    /// Runs the script (as startScript) and waits for it; its exit status.
    int runScript(fs::path const& archive, int appProcess, std::string const& pathFront = {},
                  std::string const& sha256 = {}) {
        int const script = startScript(archive, appProcess, pathFront, sha256);
        if (script <= 0) return -1;
        if (appProcess == sleeper) {
            // The script must still be waiting for the app: nothing is moved yet.
            EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "1.0.0");
            EXPECT_EQ(::kill(sleeper, SIGTERM), 0);
            EXPECT_EQ(::waitpid(sleeper, nullptr, 0), sleeper);  // a zombie would still answer kill -0
            sleeper = 0;
        }
        int status = 0;
        if (::waitpid(script, &status, 0) != script || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    /// Writes the executable script `name` into the folder `tools`.
    static void writeTool(fs::path const& tools, std::string const& name, std::string const& text) {
        writeFile(tools / name, text);
        fs::permissions(tools / name, fs::perms::owner_all);
    }

    /// What a tool writes into `file` once it has stopped at its step (its process id),
    /// waited for up to 20 s; empty when it never came.
    static std::string waitForText(fs::path const& file) {
        for (int i = 0; i < 400 && readText(file).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return readText(file);
    }

    bool waitForRecord() const {
        for (int i = 0; i < 200 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fs::exists(record);
    }

    /// Whether the temporary folder the script was given holds nothing.
    bool temporaryIsEmpty() const { return fs::is_empty(temporary); }

    kv::test::TempFolder folder;
    fs::path const temporary = folder / "tmp";
    fs::path const root = folder / "opt/korvel";
    fs::path const record = folder / "started.txt";
    int sleeper = 0;
};

TEST_F(InstallScript, WaitsForTheAppSwapsTheFolderAndStartsTheNewApp) {
    if (!toolsPresent()) GTEST_SKIP() << "the script needs /usr/bin/unzip, and the test zip";
    kv::test::makeInstallFolder(root, "1.0.0");
    fs::path const archive = makeArchive("2.0.0");
    sleeper = kv::platform::detail::spawn("/bin/sleep", {"60"}, false);
    ASSERT_GT(sleeper, 0);

    EXPECT_EQ(runScript(archive, sleeper), 0);
    EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "2.0.0");
    EXPECT_TRUE(fs::exists(root / kv::update::installMarker));
    EXPECT_FALSE(fs::exists(root.string() + ".previous"));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(temporaryIsEmpty());
    EXPECT_TRUE(waitForRecord()) << "the new bin/korvel did not start";
}

// Stopped (SIGTERM, as a logout or a shutdown would) at each long step and between the
// renames of a swap without the exchanging rename: the work folder goes, and the
// install folder holds the whole old app, with nothing left beside it.
TEST_F(InstallScript, AScriptStoppedAtAnyStepLeavesNoWorkFolderAndAWholeApp) {
    if (!toolsPresent()) GTEST_SKIP() << "the script needs /usr/bin/unzip, and the test zip";
    kv::test::makeInstallFolder(root, "1.0.0");
    fs::path const archive = makeArchive("2.0.0");
    fs::path const incoming = root.string() + ".incoming";
    struct Case {
        std::string step, tool, real, when;
        bool withoutExchange = false;
    };
    std::vector<Case> const cases = {
        {"copying the archive", "cp", "/bin/cp", R"(case "$last" in */update.zip) true ;; *) false ;; esac)"},
        {"unpacking", "unzip", "/usr/bin/unzip", "true"},
        {"copying the new folder", "cp", "/bin/cp", R"([ "$1" = -a ])"},
        {"syncing", "sync", "/bin/sync", "true"},
        {"between the renames", "mv", "/bin/mv", "[ \"$2\" = '" + incoming.string() + "' ]", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.step);
        fs::path const tools = folder / "tools";
        fs::path const blocked = folder / "blocked.pid";
        fs::remove_all(tools);
        fs::remove(blocked);
        // The tool stops at its step until it is killed, saying where it stopped.
        writeTool(tools, c.tool,
                  "#!/bin/sh\nfor last; do :; done\nif " + c.when + "; then echo $$ > '" + blocked.string() +
                      "'; exec sleep 60; fi\nexec " + c.real + " \"$@\"\n");
        if (c.withoutExchange) writeTool(tools, "perl", "#!/bin/sh\nexit 1\n");
        int const script = startScript(archive, 999999999, tools.string());
        ASSERT_GT(script, 0);
        std::string const blockedId = waitForText(blocked);
        ASSERT_FALSE(blockedId.empty()) << "the script did not reach the step";
        EXPECT_EQ(::kill(script, SIGTERM), 0);
        int status = 0;
        EXPECT_EQ(::waitpid(script, &status, 0), script);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        (void)::kill(std::stoi(blockedId), SIGKILL);  // the script stopped it already

        EXPECT_TRUE(temporaryIsEmpty());
        EXPECT_EQ(kv::update::installRootProblem(root), "");
        EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "1.0.0");
        EXPECT_TRUE(fs::exists(root / "bin/korvel"));
        EXPECT_FALSE(fs::exists(incoming));
        EXPECT_FALSE(fs::exists(root.string() + ".previous"));
        EXPECT_TRUE(fs::exists(archive));
    }
}

TEST_F(InstallScript, PutsTheOldFolderBackWhenTheCopyFails) {
    if (!toolsPresent()) GTEST_SKIP() << "the script needs /usr/bin/unzip, and the test zip";
    kv::test::makeInstallFolder(root, "1.0.0");
    fs::path const archive = makeArchive("2.0.0");
    // A cp that copies part of the new folder and then fails, as a full disk would.
    fs::path const tools = folder / "tools";
    writeFile(tools / "cp", std::string_view("#!/bin/sh\nfor last; do :; done\n"
                                             "if [ \"$1\" = -a ]; then mkdir -p \"$last/bin\"; exit 1; fi\n"
                                             "exec /bin/cp \"$@\"\n"));
    fs::permissions(tools / "cp", fs::perms::owner_all);

    EXPECT_EQ(runScript(archive, 999999999, tools.string()), 1);
    EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "1.0.0");
    EXPECT_TRUE(fs::exists(root / kv::update::installMarker));
    EXPECT_FALSE(fs::exists(root.string() + ".previous"));
    EXPECT_FALSE(fs::exists(root.string() + ".incoming"));
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(InstallScript, UnpacksOnlyTheArchiveWhoseHashItWasGiven) {
    if (!toolsPresent()) GTEST_SKIP() << "the script needs /usr/bin/unzip, and the test zip";
    kv::test::makeInstallFolder(root, "1.0.0");
    fs::path const archive = makeArchive("2.0.0");
    std::string const checked = kv::feed::sha256Hex(kv::test::bytesOf(readText(archive)));
    // Another archive put at the staged path after the app checked the first one.
    fs::path const other = folder / "other";
    kv::test::makeInstallFolder(other / "Korvel", "6.6.6", record);
    fs::remove(archive);
    ASSERT_EQ(kv::platform::run("/bin/sh", {"-c", "cd \"$1\" && zip -qr \"$2\" .", "make-archive",
                                            other.string(), archive.string()}),
              0);
    for (std::string const& sha256 : {checked, std::string("not-a-hash"), std::string()}) {
        SCOPED_TRACE(sha256);
        if (sha256.empty()) {
            // No hash at all: installCommand is given an empty one.
            auto const command =
                kv::update::installCommand("replace", archive.string(), root.string(), 999999999, true, "");
            EXPECT_NE(kv::platform::run(command->program, command->arguments), 0);
        } else {
            EXPECT_EQ(runScript(archive, 999999999, {}, sha256), 1);
        }
        EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "1.0.0");
        EXPECT_FALSE(fs::exists(root.string() + ".incoming"));
        EXPECT_TRUE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(record));
    }
}

TEST_F(InstallScript, AKilledInstallLeavesTheAppWholeAndTheNextStartTidies) {
    if (!toolsPresent()) GTEST_SKIP() << "the script needs /usr/bin/unzip, and the test zip";
    kv::test::makeInstallFolder(root, "1.0.0");
    fs::path const archive = makeArchive("2.0.0");
    // A cp of the new folder that copies part of it, then stops until killed.
    fs::path const tools = folder / "tools";
    fs::path const copier = folder / "copier.pid";
    writeTool(tools, "cp",
              "#!/bin/sh\nfor last; do :; done\n"
              "if [ \"$1\" = -a ]; then mkdir -p \"$last/bin\"; echo $$ > '" +
                  copier.string() + "'; exec sleep 60; fi\nexec /bin/cp \"$@\"\n");
    int const script = startScript(archive, 999999999, tools.string());
    ASSERT_GT(script, 0);
    std::string const copierId = waitForText(copier);
    ASSERT_FALSE(copierId.empty()) << "the copy did not start";
    EXPECT_EQ(::kill(script, SIGKILL), 0);
    EXPECT_EQ(::waitpid(script, nullptr, 0), script);
    EXPECT_EQ(::kill(std::stoi(copierId), SIGKILL), 0);

    EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "1.0.0");
    EXPECT_EQ(kv::update::installRootProblem(root), "");
    EXPECT_TRUE(fs::exists(root.string() + ".incoming/bin"));
    kv::update::settleInterruptedInstall(root);
    EXPECT_FALSE(fs::exists(root.string() + ".incoming"));
    EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "1.0.0");

    // Killed between the two renames: the old folder is beside the app, the new one ready.
    fs::rename(root, root.string() + ".previous");
    kv::test::makeInstallFolder(root.string() + ".incoming", "2.0.0");
    kv::update::settleInterruptedInstall(root);
    EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "1.0.0");
    EXPECT_FALSE(fs::exists(root.string() + ".previous"));
    EXPECT_FALSE(fs::exists(root.string() + ".incoming"));

    // The script itself puts the old folder back first when it finds the swap cut short.
    fs::rename(root, root.string() + ".previous");
    EXPECT_EQ(runScript(archive, 999999999), 0);
    EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "2.0.0");
    EXPECT_FALSE(fs::exists(root.string() + ".previous"));
    EXPECT_FALSE(fs::exists(root.string() + ".incoming"));
}

TEST_F(InstallScript, TouchesNothingWithoutTheMarker) {
    if (!toolsPresent()) GTEST_SKIP() << "the script needs /usr/bin/unzip, and the test zip";
    kv::test::makeInstallFolder(root, "1.0.0");
    fs::remove(root / kv::update::installMarker);
    fs::path const archive = makeArchive("2.0.0");
    writeFile(root.string() + ".previous/keep", std::string_view("x"));

    EXPECT_EQ(runScript(archive, 999999999), 1);
    EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "1.0.0");
    EXPECT_TRUE(fs::exists(root.string() + ".previous/keep"));
    EXPECT_TRUE(fs::exists(archive));
}

TEST_F(InstallScript, RefusesAnArchiveWithoutAnInstallFolder) {
    if (!toolsPresent()) GTEST_SKIP() << "the script needs /usr/bin/unzip, and the test zip";
    kv::test::makeInstallFolder(root, "1.0.0");
    fs::path const archive = folder / "plain.zip";
    std::vector<kv::zip::StoredFile> const files = {{"Korvel/bin/korvel", kv::test::byteVector("x")}};
    writeFile(archive, *kv::zip::writeStored(files));

    EXPECT_EQ(runScript(archive, 999999999), 1);
    EXPECT_EQ(readText(root / "share/korvel/content/version.txt"), "1.0.0");
    EXPECT_FALSE(fs::exists(root.string() + ".previous"));
}

}  // namespace
