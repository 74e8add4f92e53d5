/*
 * Exercises kv::AssetManager::load from request to settled result: where bytes come from, which
 * requests share a load or a decoded asset, and what state, message and detail a load ends with.
 * The fixture's kinds decode plain text, so a test can read from the asset which file and sample
 * rate were used. A test writes files, calls start to build the manager, then loads and waits for
 * the pool. Decoders pass through a gate that a test can close to hold jobs midway, and the
 * counters waiting and decodes show how far they got. The last two tests work without the fixture.
 */
#include "kv/assets/AssetManager.h"

#include "kv/base/WorkerPool.h"

#include "AudioFiles.h"
#include "TempFolder.h"
#include "kv/assets/AudioAsset.h"
#include "kv/cab/CabModelAsset.h"
#include "kv/drums/DrumPatternAsset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using kv::AssetStatus;
using kv::test::byteVector;
using kv::test::writeFile;

namespace {

/// What the test kinds decode: the file's text, and what a related file held.
struct TextAsset final : kv::Asset {
    TextAsset(std::string text, std::string related = {}) : text(std::move(text)), related(std::move(related)) {}
    std::uint64_t sizeInBytes() const override { return text.size(); }
    std::string text, related;
};

// The length is passed along because the bytes carry no terminator.
std::string textOf(std::span<std::byte const> bytes) { return {reinterpret_cast<char const*>(bytes.data()), bytes.size()}; }

class AssetManagerTest : public testing::Test {
protected:
    AssetManagerTest() {
        locations.userLibrary = folder / "Library";
        locations.packFolders = {folder / "Packs/p1"};
        // The same pack can be reached in two ways, through the search order and by its id as
        // "@p1/...".
        locations.packFolderById["p1"] = folder / "Packs/p1";
        locations.factoryFolder = folder / "Factory";
        gate.set_value();  // open unless a test closes it

        // "text": plain; "rated": depends on the rate; "inst": names a file beside it,
        // whose name is its whole content; "any": takes every extension.
        kinds.add(kind("text", "text", {".txt", ".text"}, false, false));
        // The only kind here with the audio flag set, which makes the sample rate part of what
        // tells its loads apart.
        kinds.add(kind("rated", "rated file", {".rtxt"}, true, false));
        kinds.add(kind("inst", "instrument", {".inst"}, false, true));
        kinds.add(kind("any", "file", {}, false, false));
    }

    // Builds a kind whose decoder steers itself by the file's text: "refuse" and "refuse loudly"
    // fail, other text becomes the asset. With related set, the text is taken as the name of a
    // second file to read.
    kv::AssetKind kind(std::string id, std::string name, std::vector<std::string> extensions, bool audio, bool related) {
        kv::AssetKind k;
        k.id = std::move(id);
        k.name = std::move(name);
        k.extensions = std::move(extensions);
        k.audio = audio;
        k.readsRelated = related;
        k.decode = [this, related](std::span<std::byte const> bytes, kv::DecodeContext const& context) -> kv::Decoded {
            // Counted before the gate, while decodes is counted after it, so a test can tell a
            // decoder that is held from one that went through.
            ++waiting;
            waitAtGate.wait();
            ++decodes;
            std::string const text = textOf(bytes);
            // The empty message leaves the wording to the caller, which then reports "it is not a
            // usable text"; the next case supplies its own words.
            if (text == "refuse") return {nullptr, ""};
            if (text == "refuse loudly") return {nullptr, "it says no"};
            // The rate is written into the text, so "alpha" decoded at 48000 reads "alpha@48000"
            // and a test can see which rate the decoder was given.
            if (!related) return {std::make_shared<TextAsset const>(text + "@" + std::to_string(int(context.sampleRate))), {}};
            std::string error;
            // On failure the reason that context.related left in error is passed on unchanged and
            // ends up in the load's message.
            auto beside = context.related(text, error);
            if (!beside) return {nullptr, error};
            return {std::make_shared<TextAsset const>(text, textOf(*beside)), {}};
        };
        return k;
    }

    /// Closes the gate: decoders wait until `open` is called.
    void close() {
        // Call this before posting a load. The promise and the future are replaced without a lock,
        // so no decoder may be using them at that moment.
        gate = {};
        waitAtGate = gate.get_future().share();
    }
    // A promise can be fulfilled only once, and the constructor has already done so for the first
    // one. Without a close before it, this call throws std::future_error.
    void open() { gate.set_value(); }

    // Loads and waits until the pool is idle, so the result has its final state. It needs start
    // first, and the gate must be open: a decoder held there would keep the pool busy and this
    // call would not return.
    std::shared_ptr<kv::AssetLoad> settled(std::string kind, std::string path, double rate = 48000.0,
                                           std::vector<std::byte> embedded = {}) {
        auto load = manager->load({std::move(kind), std::move(path), std::move(embedded)}, rate);
        pool.waitIdle();
        return load;
    }

    static std::string textIn(kv::AssetLoad const& load) {
        // A cast of a null pointer gives null, so a load without an asset also reads "(none)".
        auto const* asset = dynamic_cast<TextAsset const*>(load.asset.get());
        return asset ? asset->text : "(none)";
    }

    kv::test::TempFolder folder;
    kv::AssetLocations locations;
    kv::AssetKinds kinds;
    std::promise<void> gate;
    // Relies on gate being declared above it, since members are initialised in order of
    // declaration.
    std::shared_future<void> waitAtGate = gate.get_future().share();
    std::atomic<int> waiting{0};  // decoders that reached the gate
    std::atomic<int> decodes{0};
    // Two workers let two decoders stand at the gate at once; with one, the test that waits for
    // both would spin forever. Members are destroyed in reverse order, so the pool goes before the
    // gate, the counters and the folder that decoders use.
    kv::WorkerPool pool{2};
    std::unique_ptr<kv::AssetManager> manager;

    // Separate from the constructor so that a test can still add kinds, which the manager is given
    // here.
    void start() { manager = std::make_unique<kv::AssetManager>(kinds, locations, pool); }
};

}  // namespace

TEST_F(AssetManagerTest, EqualRequestsShareOneLoad) {
    writeFile(folder / "Library/a.txt", "alpha");
    start();
    // Holding the decoder keeps the first load unfinished while the second request arrives, so the
    // test covers sharing a pending load. With the gate open it might already be ready.
    close();
    auto const first = manager->load({"text", "a.txt", {}}, 48000.0);
    auto const second = manager->load({"text", "a.txt", {}}, 48000.0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->state(), AssetStatus::loading);
    open();
    pool.waitIdle();
    ASSERT_EQ(first->state(), AssetStatus::ready);
    EXPECT_EQ(textIn(*first), "alpha@48000");
    EXPECT_EQ(first->detail, (folder / "Library/a.txt").string());
    EXPECT_EQ(first->message, "");
    EXPECT_EQ(manager->load({"text", "a.txt", {}}, 48000.0), first);  // ready and held
    EXPECT_EQ(decodes, 1);
}

TEST_F(AssetManagerTest, FailedAndMissingLoadsAreTriedAgain) {
    start();
    // One path goes through three outcomes: missing, failed, then ready. Neither of the first two
    // is handed out again, so a file that appears or is repaired later gets its chance. The old
    // loads stay held, so their addresses cannot be reused and the pointer comparisons mean
    // something.
    auto const missing = settled("text", "later.txt");
    ASSERT_EQ(missing->state(), AssetStatus::missing);
    EXPECT_EQ(missing->detail, "");
    writeFile(folder / "Factory/later.txt", "refuse");
    auto const failed = settled("text", "later.txt");
    EXPECT_NE(failed, missing);
    ASSERT_EQ(failed->state(), AssetStatus::failed);
    // The decoder gave no reason, so the message is completed with the kind's name, "text".
    EXPECT_EQ(failed->message, "could not read \"later.txt\": it is not a usable text");
    EXPECT_EQ(failed->detail, (folder / "Factory/later.txt").string());
    writeFile(folder / "Factory/later.txt", "fine");
    auto const ready = settled("text", "later.txt");
    EXPECT_NE(ready, failed);
    EXPECT_EQ(ready->state(), AssetStatus::ready);
}

TEST_F(AssetManagerTest, RateDependentKindsLoadPerRate) {
    writeFile(folder / "Library/a.rtxt", "rated");
    writeFile(folder / "Library/a.txt", "plain");
    start();
    auto const at44 = settled("rated", "a.rtxt", 44100.0);
    auto const at48 = settled("rated", "a.rtxt", 48000.0);
    EXPECT_NE(at44, at48);
    // The file's bytes are the same at both rates, so the cache of decoded content must tell rates
    // apart too, not just the loads.
    EXPECT_NE(at44->asset, at48->asset);
    EXPECT_EQ(textIn(*at44), "rated@44100");
    EXPECT_EQ(textIn(*at48), "rated@48000");
    auto const plain44 = settled("text", "a.txt", 44100.0);
    // This kind does not depend on the rate, so the load made for 44100 is returned for 48000 as
    // well.
    EXPECT_EQ(settled("text", "a.txt", 48000.0), plain44);
}

TEST_F(AssetManagerTest, RefusedReferencesFailAtOnce) {
    start();
    close();  // a job that ran would hang here; refusals post none
    struct Case {
        kv::AssetRef ref;
        std::string message;
    };
    // The kind is checked first, by exact case, which is why "nope" is reported even with embedded
    // bytes and an empty path. The path comes next, then the extension. "dir/.txt" is refused
    // because a name that merely starts with a dot has no extension.
    Case const cases[] = {
        {{"nope", "a.txt", {}}, "unknown asset kind \"nope\""},
        {{"TEXT", "a.txt", {}}, "unknown asset kind \"TEXT\""},
        {{"text", "../a.txt", {}}, "\"../a.txt\" is not a path inside the asset folders"},
        {{"text", "", {}}, "\"\" is not a path inside the asset folders"},
        {{"text", "dir/a.wav", {}}, "\"dir/a.wav\" is not a supported text file (.txt, .text)"},
        {{"text", "dir/.txt", {}}, "\"dir/.txt\" is not a supported text file (.txt, .text)"},
        {{"nope", "", byteVector("bytes")}, "unknown asset kind \"nope\""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        auto const load = manager->load(c.ref, 48000.0);
        ASSERT_EQ(load->state(), AssetStatus::failed);
        EXPECT_EQ(load->message, c.message);
        EXPECT_EQ(load->detail, "");
        EXPECT_EQ(load->asset, nullptr);
        // Even an identical request gets a new object; the first load is still held here, so the
        // two pointers can be told apart.
        EXPECT_NE(manager->load(c.ref, 48000.0), load);  // never shared
    }
    open();
    // With the gate open again, a job posted by mistake would run to its end here and show up in
    // decodes.
    pool.waitIdle();
    EXPECT_EQ(decodes, 0);
}

TEST_F(AssetManagerTest, ExtensionsCompareWithoutCaseAndAnyExtensionMayBeAllowed) {
    writeFile(folder / "Library/IRS/LOUD.TXT", "upper");
    writeFile(folder / "Library/plain", "no extension");
    start();
    // Only the extension is compared without case. The rest of the path is used as written and has
    // to match the file's name on a case-sensitive disk.
    EXPECT_EQ(settled("text", "IRS/LOUD.TXT")->state(), AssetStatus::ready);
    EXPECT_EQ(settled("any", "plain")->state(), AssetStatus::ready);
}

TEST_F(AssetManagerTest, MissingFilesNameTheSearchedFolders) {
    start();
    auto const plain = settled("text", "irs/none.txt");
    EXPECT_EQ(plain->state(), AssetStatus::missing);
    // The list of folders has the wording that AssetLocations::describe gives for the fixture's
    // library, one pack and factory.
    EXPECT_EQ(plain->message, "\"irs/none.txt\" was not found in the user library, 1 pack folder or the factory content");
    writeFile(folder / "Library/a.txt", "in the library, not in the pack");
    auto const uninstalled = settled("text", "@p2/a.txt");
    EXPECT_EQ(uninstalled->state(), AssetStatus::missing);
    // a.txt does exist in the library, but a path qualified with a pack does not fall back to
    // other folders. The message also separates a pack that is not installed from an installed one
    // that lacks the file, as in the next case.
    EXPECT_EQ(uninstalled->message, "\"@p2/a.txt\" was not found in the pack 'p2', which is not installed");
    auto const notInPack = settled("text", "@p1/a.txt");
    EXPECT_EQ(notInPack->message, "\"@p1/a.txt\" was not found in the pack 'p1'");
}

TEST_F(AssetManagerTest, SearchesFoldersInOrder) {
    writeFile(folder / "Packs/p1/a.txt", "pack");
    writeFile(folder / "Factory/a.txt", "factory");
    start();
    EXPECT_EQ(textIn(*settled("text", "a.txt")), "pack@48000");
    EXPECT_EQ(textIn(*settled("text", "@p1/a.txt")), "pack@48000");
    // The directory has the wanted name in the folder searched first. It must be passed over, so
    // that the search goes on to the factory's file.
    fs::create_directories(folder / "Library/b.txt");  // a folder is not a file
    writeFile(folder / "Factory/b.txt", "factory");
    EXPECT_EQ(textIn(*settled("text", "b.txt")), "factory@48000");
}

TEST_F(AssetManagerTest, EmbeddedBytesNeedNoFileOrSafePath) {
    start();
    // With embedded bytes the path only names the asset in messages, as this kind reads no related
    // files. An empty path or one that climbs out is therefore accepted and not opened.
    for (std::string path : {"", "../../etc/passwd", "somewhere/x.txt"}) {
        SCOPED_TRACE(path);
        auto const load = settled("text", path, 48000.0, byteVector("inside"));
        ASSERT_EQ(load->state(), AssetStatus::ready);
        EXPECT_EQ(load->detail, "embedded in the preset");
        EXPECT_EQ(textIn(*load), "inside@48000");
    }
    auto const refused = settled("text", "p.txt", 48000.0, byteVector("refuse loudly"));
    EXPECT_EQ(refused->message, "could not read \"p.txt\": it says no");
    EXPECT_EQ(refused->detail, "embedded in the preset");
}

TEST_F(AssetManagerTest, EqualContentDecodesOnceUnlessItReadsRelatedFiles) {
    writeFile(folder / "Library/one.txt", "same");
    writeFile(folder / "Factory/two.txt", "same");
    start();
    auto const one = settled("text", "one.txt");
    auto const two = settled("text", "two.txt");
    auto const embedded = settled("text", "three.txt", 48000.0, byteVector("same"));
    // Loads belong to a path, assets to their content: three different requests end up pointing at
    // one decoded asset.
    EXPECT_NE(one, two);
    EXPECT_EQ(one->asset, two->asset);
    EXPECT_EQ(one->asset, embedded->asset);
    // This works because one is still held. Once the last holder is gone the asset is released,
    // and the same content would be decoded again.
    EXPECT_EQ(decodes, 1);

    // Both instruments hold the same bytes, the name "sample.wav", but have different neighbours.
    // Sharing by content would hand the second one A's sample, so kinds that read related files
    // are kept out of it.
    writeFile(folder / "Library/a/kit.inst", "sample.wav");
    writeFile(folder / "Library/a/sample.wav", "A's sample");
    writeFile(folder / "Library/b/kit.inst", "sample.wav");
    writeFile(folder / "Library/b/sample.wav", "B's sample");
    auto const a = settled("inst", "a/kit.inst");
    auto const b = settled("inst", "b/kit.inst");
    ASSERT_EQ(a->state(), AssetStatus::ready) << a->message;
    ASSERT_EQ(b->state(), AssetStatus::ready) << b->message;
    EXPECT_NE(a->asset, b->asset);
    EXPECT_EQ(dynamic_cast<TextAsset const&>(*a->asset).related, "A's sample");
    EXPECT_EQ(dynamic_cast<TextAsset const&>(*b->asset).related, "B's sample");
}

TEST_F(AssetManagerTest, ConcurrentDecodesOfEqualContentEndUpSharingOneAsset) {
    writeFile(folder / "Library/one.txt", "same");
    writeFile(folder / "Library/two.txt", "same");
    start();
    // The closed gate keeps either decoder from finishing early; otherwise the second job could
    // find the first one's asset and skip its own decode.
    close();
    auto const one = manager->load({"text", "one.txt", {}}, 48000.0);
    auto const two = manager->load({"text", "two.txt", {}}, 48000.0);
    while (waiting < 2) std::this_thread::yield();  // both jobs are past the cache lookup
    open();
    pool.waitIdle();
    EXPECT_EQ(decodes, 2);
    ASSERT_NE(one->asset, nullptr);
    // Both jobs decoded, yet the one that finished later took over the asset already stored, so
    // its own copy is dropped and one live asset remains.
    EXPECT_EQ(one->asset, two->asset);
    EXPECT_EQ(manager->liveAssets(), 1u);
}

TEST_F(AssetManagerTest, EmbeddedInstrumentsWithEqualBytesResolveBesideTheirOwnPaths) {
    // Equal embedded bytes under two paths must not share a load: the second would
    // otherwise play the samples found beside the first one's path.
    writeFile(folder / "Library/a/sample.wav", "A's sample");
    // Placed in the pack on purpose of the search: "b/sample.wav" is not in the library, so
    // embedded bytes have to look through the folders in order to find it.
    writeFile(folder / "Packs/p1/b/sample.wav", "B's sample");
    start();
    // Keeps the first load pending when the second request comes, the moment at which a wrongly
    // shared load would be returned.
    close();
    auto const a = manager->load({"inst", "a/kit.inst", byteVector("sample.wav")}, 48000.0);
    auto const b = manager->load({"inst", "b/kit.inst", byteVector("sample.wav")}, 48000.0);
    EXPECT_NE(a, b);
    open();
    pool.waitIdle();
    ASSERT_EQ(a->state(), AssetStatus::ready) << a->message;
    ASSERT_EQ(b->state(), AssetStatus::ready) << b->message;
    EXPECT_EQ(dynamic_cast<TextAsset const&>(*a->asset).related, "A's sample");
    EXPECT_EQ(dynamic_cast<TextAsset const&>(*b->asset).related, "B's sample");
    // Equal bytes under an equal path do share the load, so the path is added to the content as
    // part of the identity, not put in its place.
    EXPECT_EQ(manager->load({"inst", "a/kit.inst", byteVector("sample.wav")}, 48000.0), a);
}

TEST_F(AssetManagerTest, RelatedFilesStayInsideTheInstrumentsFolder) {
    // Two files with the same relative path but different text, so the result shows which folder a
    // related name was resolved in.
    writeFile(folder / "Library/kits/sample.wav", "library copy");
    writeFile(folder / "Packs/p1/kits/sample.wav", "pack copy");
    writeFile(folder / "Packs/p1/kits/own.inst", "sample.wav");
    writeFile(folder / "Library/kits/unsafe.inst", "../kits/sample.wav");
    writeFile(folder / "Library/kits/packed.inst", "@p1/kits/sample.wav");
    writeFile(folder / "Library/kits/lost.inst", "gone.wav");
    start();
    struct Case {
        std::string path;
        std::string result;  // the related text, or the failure message
    };
    // "kits/own.inst" exists only in the pack and is found there through the search order. From
    // then on its neighbours come from the pack as well, although the library, searched earlier,
    // has its own kits/sample.wav. A climbing name or a pack prefix is refused before any file is
    // looked for.
    Case const cases[] = {
        // A file's related files come from its own folder only, not the search order.
        {"@p1/kits/own.inst", "pack copy"},
        {"kits/own.inst", "pack copy"},
        {"kits/unsafe.inst", "could not read \"kits/unsafe.inst\": \"../kits/sample.wav\" is not a path inside the instrument's folder"},
        {"kits/packed.inst", "could not read \"kits/packed.inst\": \"@p1/kits/sample.wav\" is not a path inside the instrument's folder"},
        {"kits/lost.inst", "could not read \"kits/lost.inst\": \"gone.wav\" was not found beside it"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const load = settled("inst", c.path);
        if (load->state() == AssetStatus::ready)
            EXPECT_EQ(dynamic_cast<TextAsset const&>(*load->asset).related, c.result);
        else
            EXPECT_EQ(load->message, c.result);
    }
    // Embedded bytes resolve beside the path, through the folders in search order.
    auto const embedded = settled("inst", "kits/x.inst", 48000.0, byteVector("sample.wav"));
    ASSERT_EQ(embedded->state(), AssetStatus::ready) << embedded->message;
    EXPECT_EQ(dynamic_cast<TextAsset const&>(*embedded->asset).related, "library copy");
    // The path has no folder part, so the related name is taken from the top of the asset folders
    // and may itself lead into a subfolder.
    auto const topLevel = settled("inst", "x.inst", 48000.0, byteVector("kits/sample.wav"));
    EXPECT_EQ(dynamic_cast<TextAsset const&>(*topLevel->asset).related, "library copy");
}

TEST_F(AssetManagerTest, AssetsLiveOnlyWhileHeld) {
    writeFile(folder / "Library/a.txt", "alpha");
    start();
    auto load = settled("text", "a.txt");
    EXPECT_EQ(manager->liveAssets(), 1u);
    // The asset can outlive its load: someone holding just this pointer keeps it counted as live.
    kv::AssetPtr held = load->asset;
    load.reset();
    EXPECT_EQ(manager->liveAssets(), 1u);
    held.reset();
    // The manager itself holds no owning reference, so dropping the last outside pointer frees the
    // asset at once.
    EXPECT_EQ(manager->liveAssets(), 0u);
    EXPECT_EQ(settled("text", "a.txt")->state(), AssetStatus::ready);
    // Nothing was left to share, so the same file was read and decoded a second time.
    EXPECT_EQ(decodes, 2);
}

TEST_F(AssetManagerTest, ReadsAreLimitedToOneGibibyte) {
    fs::create_directories(folder / "Library");
    {
        // Creates the empty file, because resize_file works only on one that exists; the scope
        // closes the stream before the size is changed.
        std::ofstream touch(folder / "Library/big.txt");
    }
    fs::resize_file(folder / "Library/big.txt", (std::uintmax_t(1) << 30) + 1);  // sparse: no disk used
    start();
    auto const big = settled("text", "big.txt");
    EXPECT_EQ(big->state(), AssetStatus::failed);
    EXPECT_EQ(big->message, "could not read \"big.txt\": the file is larger than 1024 MB");
    EXPECT_EQ(big->detail, (folder / "Library/big.txt").string());

    // The boundary itself, at a smaller limit: exactly the limit is read, a byte more is not.
    fs::resize_file(folder / "Library/big.txt", std::uintmax_t(1) << 20);
    std::string error;
    // The last argument is the limit in units of 1048576 bytes, so 1 allows exactly the size set
    // above. The default behind the 1024 MB message is the same rule with 1024 units, or
    // 1073741824 bytes.
    auto const bytes = kv::detail::readAssetFile(folder / "Library/big.txt", error, 1);
    ASSERT_TRUE(bytes) << error;
    EXPECT_EQ(bytes->size(), std::size_t(1) << 20);
    fs::resize_file(folder / "Library/big.txt", (std::uintmax_t(1) << 20) + 1);
    EXPECT_FALSE(kv::detail::readAssetFile(folder / "Library/big.txt", error, 1));
    EXPECT_EQ(error, "the file is larger than 1 MB");

    EXPECT_FALSE(kv::detail::readAssetFile(folder / "Library/none", error));
    EXPECT_FALSE(error.empty());
}

TEST_F(AssetManagerTest, EveryThrowFromAJobSettlesTheLoad) {
    // The kind list turns standard exceptions into a decoder error; anything else reaches
    // the job, which must still settle, or the load would stay loading and be shared by
    // every later request.
    struct Case {
        std::string id;
        std::function<void()> toss;
        std::string message;
    };
    // The text of the standard exception, "broken", is not shown; a general sentence built from
    // the kind's name replaces it. The thrown int is caught further out, which is why that message
    // says "could not load" instead of "could not read".
    Case const cases[] = {
        {"throws-standard", [] { throw std::runtime_error("broken"); },
         "could not read \"x.bin\": This odd thing file is damaged."},
        {"throws-other", [] { throw 42; }, "could not load \"x.bin\": an unexpected error"},
    };
    for (Case const& c : cases) {
        kv::AssetKind thrower = kind(c.id, "odd thing", {".bin"}, false, false);
        // Replaces the fixture's decoder, so these jobs do not pass the gate or change the
        // counters.
        thrower.decode = [toss = c.toss](std::span<std::byte const>,
                                         kv::DecodeContext const&) -> kv::Decoded {
            toss();
            return {};
        };
        // Has to happen before start, which hands the list of kinds to the manager.
        kinds.add(thrower);
    }
    writeFile(folder / "Library/x.bin", "anything");
    start();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const load = settled(c.id, "x.bin");
        ASSERT_EQ(load->state(), AssetStatus::failed);
        EXPECT_EQ(load->message, c.message);
        EXPECT_NE(settled(c.id, "x.bin"), load);  // tried again
    }
}

TEST_F(AssetManagerTest, JobsOutliveTheManager) {
    writeFile(folder / "Library/a.txt", "alpha");
    start();
    close();
    auto const load = manager->load({"text", "a.txt", {}}, 48000.0);
    // The job is still unfinished here, as its decoder cannot pass the closed gate. It must
    // therefore keep what it needs alive by itself and not reach back into the manager.
    manager.reset();
    open();
    pool.waitIdle();
    EXPECT_EQ(load->state(), AssetStatus::ready);
}

TEST_F(AssetManagerTest, NewFoldersServeLaterLoads) {
    writeFile(folder / "Elsewhere/a.txt", "moved");
    start();
    EXPECT_EQ(settled("text", "a.txt")->state(), AssetStatus::missing);
    kv::AssetLocations moved;
    moved.factoryFolder = folder / "Elsewhere";
    // Replaces the whole set of folders, not just the factory: library and packs are empty in
    // moved and drop out of later searches.
    manager->setLocations(moved);
    EXPECT_EQ(manager->locations().factoryFolder, folder / "Elsewhere");
    // Works because the missing result from above is not remembered for this path.
    EXPECT_EQ(settled("text", "a.txt")->state(), AssetStatus::ready);
}

TEST(AssetKeys, HashIsFnv1aIn16HexDigits) {
    // Empty input leaves the hash at its 64-bit starting value, which is what this constant is.
    // The next line adds one step: xor with the byte 0x61, then a multiplication that wraps at 64
    // bits.
    EXPECT_EQ(kv::detail::fnv1aHex({}), "cbf29ce484222325");
    EXPECT_EQ(kv::detail::fnv1aHex(kv::test::bytesOf("a")), "af63dc4c8601ec8c");
}

TEST(AssetManagerBuiltIns, LoadsImpulseResponsesCabModelsAndGrooves) {
    kv::test::TempFolder folder;
    // 4410 samples at 44100 Hz last 0.1 s, which makes 4800 frames once converted to the requested
    // 48000 Hz; the test checks that count below.
    std::vector<float> const samples(4410, 0.5f);
    writeFile(folder / "Library/irs/room.wav", kv::test::writeAudio(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, samples));
    writeFile(folder / "Library/cabs/box.json", R"({"speaker": {"response": [[100, 0], [5000, -6]]}})");
    writeFile(folder / "Library/drums/beat.kvdrums",
              R"({"format": "korvel-drums", "version": 1, "name": "Beat", "steps": 4, "bars": [{"kick": "X..."}]})");
    // The explicit length of 16 keeps the NUL bytes of the size field. Without it the view would
    // stop after the byte 0x04 and the file would be cut short inside its header.
    writeFile(folder / "Library/irs/broken.wav", std::string_view("RIFF\x04\0\0\0WAVEjunk", 16));
    kv::AssetLocations locations;
    locations.userLibrary = folder / "Library";
    kv::WorkerPool pool(2);
    kv::AssetManager manager(kv::AssetKinds::withBuiltIns(), locations, pool);
    auto const ir = manager.load({"ir", "irs/room.wav", {}}, 48000.0);
    auto const cab = manager.load({"cab", "cabs/box.json", {}}, 48000.0);
    auto const groove = manager.load({"drums", "drums/beat.kvdrums", {}}, 48000.0);
    auto const broken = manager.load({"ir", "irs/broken.wav", {}}, 48000.0);
    // The file exists and is valid for "cab", but "ir" does not accept .json, so the request is
    // refused by its extension.
    auto const wrongKind = manager.load({"ir", "cabs/box.json", {}}, 48000.0);
    pool.waitIdle();
    ASSERT_EQ(ir->state(), AssetStatus::ready) << ir->message;
    auto const& audio = dynamic_cast<kv::AudioAsset const&>(*ir->asset);
    EXPECT_EQ(audio.audio.frameCount(), 4800u);
    // The asset remembers the file's own rate even though its frames are already converted.
    EXPECT_EQ(audio.sourceRate, 44100.0);
    EXPECT_EQ(cab->state(), AssetStatus::ready) << cab->message;
    EXPECT_NE(dynamic_cast<kv::cab::CabModelAsset const*>(cab->asset.get()), nullptr);
    EXPECT_EQ(groove->state(), AssetStatus::ready) << groove->message;
    EXPECT_EQ(dynamic_cast<kv::drums::DrumPatternAsset const&>(*groove->asset).pattern.name, "Beat");
    EXPECT_EQ(broken->message,
              "could not read \"irs/broken.wav\": the WAV data is damaged or uses an encoding we cannot read");
    EXPECT_EQ(wrongKind->message, "\"cabs/box.json\" is not a supported impulse response file (.wav, .flac)");
}
