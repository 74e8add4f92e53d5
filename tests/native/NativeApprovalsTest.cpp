/*
 * Tests the consent a pack's native library needs before the engine runs it. An approval names the
 * pack, the library's path in it and the SHA-256 of its bytes, and is kept in a JSON file. The
 * first tests cover that file alone; the fixture's tests run an engine over a packs folder beside
 * it, where an install with allowNative records the approval and later reloads hold the installed
 * bytes against it. The last test opens libraries by file descriptor, without an engine.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "TempFolder.h"
#include "kv/base/AtomicWrite.h"
#include "kv/engine/Engine.h"
#include "kv/engine/NativeApprovals.h"
#include "kv/feed/Sha256.h"
#include "kv/native/Library.h"
#include "kv/zip/WriteStored.h"

namespace fs = std::filesystem;
using kv::NativeApproval;
using ProblemTexts = std::vector<std::string>;

namespace {

// Has the only form the reader accepts, 64 lowercase hex digits, and stands for no file's content.
std::string const someHash(64, 'a');

// The library path must match the name under which archive() stores the library and the path the
// approvals are expected to hold.
std::string const nativePackJson =
    R"({"id": "testpack", "name": "N", "version": "1", "author": "A", "license": "L",)"
    R"( "native": {"linux-x86_64": "lib/module.so"}})";

/// An engine whose packs folder and approvals file lie side by side in a fresh folder,
/// and the pack "testpack" that carries the working test library.
class NativeApprovals : public testing::Test {
protected:
    NativeApprovals() {
        // The paths packs and approvals are already set here: their initialisers run before the
        // constructor's body.
        kv::EngineOptions options;
        options.packsFolder = packs;
        options.packRescanSeconds = 1e-9;  // every tick checks
        options.nativeApprovals = approvals;
        engine = std::make_unique<kv::Engine>(kv::ModuleRegistry::withBuiltIns(), options);
    }

    std::vector<std::byte> archive() const {
        // The face belongs in the archive because the gain module is dropped without it, and
        // loaded() looks for just that module.
        std::vector<kv::zip::StoredFile> const files{
            {"pack.json", kv::test::byteVector(nativePackJson)},
            {"lib/module.so", kv::test::byteVector(kv::test::readText(KVTEST_GAIN))},
            {"faces/gain.json", kv::test::byteVector("{}")}};
        return *kv::zip::writeStored(files);
    }
    bool loaded() const { return engine->modules().find("testpack.gain") != nullptr; }
    // A pack without an entry counts as one without problems, so tests can compare with an empty
    // list.
    ProblemTexts problems() const {
        auto const found = engine->packProblemTexts().find("testpack");
        return found == engine->packProblemTexts().end() ? ProblemTexts{} : found->second;
    }

    kv::test::TempFolder temp;
    fs::path const packs = temp / "Packs";
    fs::path const approvals = temp / "NativeApprovals.json";
    // Declared last and so destroyed first, while the folder it works in still exists.
    std::unique_ptr<kv::Engine> engine;
};

}  // namespace

TEST(NativeApprovalsFile, ADamagedFileApprovesNothing) {
    NativeApproval const one{"testpack", "lib/module.so", someHash};
    // The comparison is exact, so it fixes the written form too: no spaces, and keys in
    // alphabetical order.
    std::string const good = kv::approvalsText({one});
    EXPECT_EQ(good, R"({"approvals":[{"library":"lib/module.so","pack":"testpack","sha256":")" + someHash +
                        R"("}],"format":1})");
    EXPECT_EQ(kv::approvalsFromText(good), std::vector<NativeApproval>{one});
    // A sound entry, so that in the cases built on it the fault lies only in what surrounds it.
    std::string const entry = R"({"library":"l","pack":"p","sha256":")" + someHash + R"("})";
    struct Case {
        char const* what;
        std::string text;
    };
    Case const cases[] = {
        {"not JSON", "{"},
        {"a list", "[" + entry + "]"},
        {"format 2", R"({"approvals":[)" + entry + R"(],"format":2})"},
        {"no format", R"({"approvals":[)" + entry + "]}"},
        {"no list", R"({"format":1})"},
        {"another key", R"({"approvals":[)" + entry + R"(],"format":1,"more":1})"},
        {"a damaged entry beside a good one", R"({"approvals":[)" + entry + R"(,{"pack":"p"}],"format":1})"},
        {"an upper-case hash", R"({"approvals":[{"library":"l","pack":"p","sha256":")" +
                                   std::string(64, 'A') + R"("}],"format":1})"},
        {"a short hash", R"({"approvals":[{"library":"l","pack":"p","sha256":"abc"}],"format":1})"},
        {"an empty pack",
         R"({"approvals":[{"library":"l","pack":"","sha256":")" + someHash + R"("}],"format":1})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Reading is all or nothing: one damaged entry also voids the good one beside it, and an
        // unknown key voids the whole file.
        EXPECT_EQ(kv::approvalsFromText(c.text), std::vector<NativeApproval>{});
    }
}

TEST(NativeApprovalsFile, ARecordReplacesThePacksEarlierApproval) {
    kv::test::TempFolder temp;
    // The folder 'approvals' does not exist yet, so the first record has to create it as well.
    fs::path const file = temp / "approvals/file.json";
    NativeApproval const other{"other", "x.so", someHash};
    ASSERT_TRUE(kv::recordApproval(file, other));
    ASSERT_TRUE(kv::recordApproval(file, {"testpack", "a.so", someHash}));
    ASSERT_TRUE(kv::recordApproval(file, {"testpack", "b.so", std::string(64, 'b')}));
    // A pack has one approval at a time: b.so took the place of a.so, and the other pack's entry
    // was left alone.
    EXPECT_EQ(kv::readApprovals(file),
              (std::vector<NativeApproval>{other, {"testpack", "b.so", std::string(64, 'b')}}));
    // With no path there is nowhere to keep the approval, and the caller must learn that from the
    // result.
    EXPECT_FALSE(kv::recordApproval({}, other));
    kv::test::writeFile(file, "damaged");
    // A damaged file counts as an empty one: the new record replaces it and does not fail because
    // of it.
    ASSERT_TRUE(kv::recordApproval(file, other));
    EXPECT_EQ(kv::readApprovals(file), std::vector<NativeApproval>{other});
}

TEST_F(NativeApprovals, APackCopiedInByHandDoesNotRunItsLibrary) {
    // The files are written straight into the packs folder, past installPack, so nobody was asked
    // for consent.
    kv::test::writeFile(packs / "testpack/pack.json", nativePackJson);
    kv::test::writeFile(packs / "testpack/faces/gain.json", "{}");
    fs::create_directories(packs / "testpack/lib");
    fs::copy_file(KVTEST_GAIN, packs / "testpack/lib/module.so");
    engine->reloadPacks();
    EXPECT_FALSE(loaded());
    EXPECT_EQ(problems(), ProblemTexts{std::string(kv::notApprovedProblem)});
    // Meeting an unapproved pack must not create the file either.
    EXPECT_FALSE(fs::exists(approvals));
}

TEST_F(NativeApprovals, AnApprovedInstallRunsUntilTheLibraryIsReplaced) {
    // Without consent the install reports the refusal and records nothing.
    kv::pack::Installed const refused = engine->installPack(archive(), {.allowNative = false});
    EXPECT_TRUE(refused.nativeRefused);
    EXPECT_FALSE(fs::exists(approvals));

    kv::pack::Installed const installed = engine->installPack(archive(), {.allowNative = true});
    ASSERT_EQ(installed.error, "");
    EXPECT_TRUE(loaded());
    EXPECT_EQ(problems(), ProblemTexts{});
    // Taken from the test library and not from the installed file, so it also shows that the right
    // bytes were approved.
    std::string const sha256 = kv::feed::sha256Hex(kv::test::bytesOf(kv::test::readText(KVTEST_GAIN)));
    EXPECT_EQ(kv::readApprovals(approvals),
              (std::vector<NativeApproval>{{"testpack", "lib/module.so", sha256}}));

    // Other bytes in the approved file's place: the next check finds the folder changed.
    fs::path const library = packs / "testpack/lib/module.so";
    engine->workerPool().waitIdle();  // no check still running sees the file half replaced
    // copy_file throws when its target exists, so the old file has to go first.
    fs::remove(library);
    fs::copy_file(KVTEST_BROKEN_CREATE_NULL, library);
    engine->waitForAssets();  // the folder is checked on the pool
    EXPECT_FALSE(loaded());
    // Pack and path are as approved and only the hash differs. Had this library been run, the
    // problem would instead be that its module could not make an instance.
    EXPECT_EQ(problems(), ProblemTexts{std::string(kv::notApprovedProblem)});

    // The approved bytes again run again; a damaged approvals file approves nothing.
    fs::remove(library);
    // No new consent is needed: the recorded hash fits the restored bytes.
    fs::copy_file(KVTEST_GAIN, library);
    engine->reloadPacks();
    EXPECT_TRUE(loaded());
    // One character after the closing brace makes the text invalid JSON, and the approval is void
    // although its entry is still readable.
    kv::test::writeFile(approvals, kv::test::readText(approvals) + "x");
    engine->reloadPacks();
    EXPECT_FALSE(loaded());
    EXPECT_EQ(problems(), ProblemTexts{std::string(kv::notApprovedProblem)});
}

namespace {
// Writes the library (the one write of its size) with its last byte changed, as a file
// swapped between the install's write and its approval would hold.
std::size_t swappedLibrarySize = 0;
long writeSwappingTheLibrary(int fd, void const* data, unsigned long size) {
    // The size tells the library apart from the other files being written; at 0 every write goes
    // through unchanged.
    if (size != swappedLibrarySize || size == 0) return ::write(fd, data, size);
    std::vector<char> swapped(static_cast<char const*>(data), static_cast<char const*>(data) + size);
    // XOR with a mask other than zero changes the byte whatever it was, and the size stays the
    // same, so only a comparison of the content can notice the swap.
    swapped.back() = char(swapped.back() ^ 0x5a);
    return ::write(fd, swapped.data(), size);
}
}  // namespace

// The consent covers the library as the archive the user agreed to holds it: an
// installed file with other bytes is not approved, and so does not load.
TEST_F(NativeApprovals, AnInstalledLibraryThatIsNotTheArchivesIsNotApproved) {
    swappedLibrarySize = kv::test::readText(KVTEST_GAIN).size();
    kv::detail::FileCalls calls = kv::detail::systemFileCalls();
    // Only write is replaced; the other calls remain the system's.
    calls.write = &writeSwappingTheLibrary;
    kv::pack::Installed const installed =
        kv::detail::installApproved(archive(), packs, {.allowNative = true}, approvals, calls);
    EXPECT_EQ(installed.error,
              "the pack's native library 'lib/module.so' in the packs folder is not the one in the pack you "
              "allowed, so it was not approved");
    EXPECT_FALSE(fs::exists(approvals));
    // The refused library is in the packs folder all the same, so the reload finds the pack and
    // has to hold it back.
    engine->reloadPacks();
    EXPECT_FALSE(loaded());
    EXPECT_EQ(problems(), ProblemTexts{std::string(kv::notApprovedProblem)});

    // Written as the archive holds it, the approval names the archive's bytes.
    swappedLibrarySize = 0;
    // The same table of calls, now passing everything through, and the same archive: the swapped
    // byte alone caused the refusal above.
    ASSERT_EQ(kv::detail::installApproved(archive(), packs, {.allowNative = true}, approvals, calls).error,
              "");
    std::string const sha256 = kv::feed::sha256Hex(kv::test::bytesOf(kv::test::readText(KVTEST_GAIN)));
    EXPECT_EQ(kv::readApprovals(approvals),
              (std::vector<NativeApproval>{{"testpack", "lib/module.so", sha256}}));
    engine->reloadPacks();
    EXPECT_TRUE(loaded());
}

TEST_F(NativeApprovals, NativeModulesSwitchedOffAreNotAskedAbout) {
    kv::EngineOptions options;
    options.packsFolder = packs;
    options.nativeApprovals = approvals;
    options.nativeModules = false;
    // The fixture's engine installs and approves the pack first, so the switch is the only thing
    // that can keep the second engine from loading it.
    ASSERT_EQ(engine->installPack(archive(), {.allowNative = true}).error, "");
    kv::Engine off(kv::ModuleRegistry::withBuiltIns(), options);
    EXPECT_EQ(off.modules().find("testpack.gain"), nullptr);
    // The problem names the switch and not a missing approval, since asking for consent would
    // change nothing here.
    EXPECT_EQ(off.packProblemTexts().at("testpack"), ProblemTexts{"its native modules are switched off here"});
}

TEST(NativeLibraryDescriptor, LoadsTheOpenFileEvenWhenItsNumberWasUsedBefore) {
    kv::test::TempFolder temp;
    fs::copy_file(KVTEST_GAIN, temp / "first.so");
    // The loader would refuse this library for its number of modules, but opening it and finding
    // its entry point works, and nothing here calls that entry point.
    fs::copy_file(KVTEST_BROKEN_TOO_MANY, temp / "second.so");
    std::string error;
    int const first = ::open((temp / "first.so").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    fs::remove(temp / "first.so");  // only the descriptor still names it
    auto const firstLibrary = kv::native::Library::openDescriptor(first, error);
    ASSERT_NE(firstLibrary, nullptr) << error;
    ::close(first);

    // The number is free again and most likely reused; the first library is still loaded.
    int const second = ::open((temp / "second.so").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(second, 0);
    auto const secondLibrary = kv::native::Library::openDescriptor(second, error);
    ::close(second);
    ASSERT_NE(secondLibrary, nullptr) << error;
    // dlopen hands back a library it already holds under the same name, so a name made from the
    // descriptor's number alone could give the first library again. Two different addresses show
    // that the second file was really mapped.
    EXPECT_NE(firstLibrary->symbol("kv_module_entry"), secondLibrary->symbol("kv_module_entry"));
}
