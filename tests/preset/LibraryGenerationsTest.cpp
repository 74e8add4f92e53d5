#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LibraryTestSupport.h"
#include "kv/preset/Library.h"
#include "kv/preset/LibraryState.h"

namespace {

namespace fs = std::filesystem;
using kv::preset::Entry;
using namespace kv::test::library;
using Listed = std::vector<std::pair<std::string, std::string>>;

/// Two user libraries A and B (one preset each) and the locations of each.
struct TwoLibraries {
    Folders folders;
    kv::AssetLocations a = [this] {
        kv::AssetLocations result;
        result.userLibrary = folders.temp / "a";
        return result;
    }();
    kv::AssetLocations b = [this] {
        kv::AssetLocations result;
        result.userLibrary = folders.temp / "b";
        return result;
    }();
    TwoLibraries() {
        writePreset(a.userLibrary / "presets/A.kvpreset", "A");
        writePreset(b.userLibrary / "presets/B.kvpreset", "B");
    }
};

Listed const onlyA{{"presets/A.kvpreset", "user"}};
Listed const onlyB{{"presets/B.kvpreset", "user"}};

TEST(PresetLibraryGenerations, TheLaterRefreshStandsWhenItEndsFirst) {
    TwoLibraries two;
    {
        kv::WorkerPool inline_(0);
        kv::preset::Library earlier(inline_);
        earlier.refresh(two.a);  // A gets an index, so its first stage queues its scan
    }
    kv::WorkerPool pool(1);
    Gate start;
    start.hold(pool);
    kv::preset::Library library(pool);
    library.refresh(two.a);
    library.refresh(two.b);
    // Runs: A's first stage (shows A's index, queues A's scan), B's scan (publishes),
    // A's scan last, older than what was published: dropped.
    start.release();
    pool.waitIdle();
    EXPECT_EQ(listed(library.entries()), onlyB);
    EXPECT_FALSE(library.scanning());
}

TEST(PresetLibraryGenerations, TheLaterRefreshStandsWhenItEndsLast) {
    TwoLibraries two;
    kv::WorkerPool pool(1);
    Gate start;
    Gate between;
    start.hold(pool);
    kv::preset::Library library(pool);
    library.refresh(two.a);
    between.hold(pool);
    library.refresh(two.b);
    start.release();
    between.waitReached();
    EXPECT_EQ(listed(library.entries()), onlyA);
    EXPECT_TRUE(library.scanning());
    between.release();
    pool.waitIdle();
    EXPECT_EQ(listed(library.entries()), onlyB);
    EXPECT_FALSE(library.scanning());
}

TEST(PresetLibraryGenerations, ASaveDuringARunningScanStaysListed) {
    TwoLibraries two;
    kv::WorkerPool pool(1);
    Gate start;
    Gate between;
    start.hold(pool);
    kv::preset::Library library(pool);
    library.refresh(two.a);  // a scan that will not see the saved file
    between.hold(pool);
    kv::preset::SaveResult const saved = library.save(two.b, presetDocument("New"), "", "");
    ASSERT_EQ(saved.error, "");
    EXPECT_EQ(listed(library.entries()), (Listed{{"presets/New.kvpreset", "user"}}));
    start.release();
    between.waitReached();  // the older scan has ended
    EXPECT_EQ(listed(library.entries()), (Listed{{"presets/New.kvpreset", "user"}}));
    between.release();
    pool.waitIdle();  // the save's own rescan
    EXPECT_EQ(listed(library.entries()), (Listed{{"presets/B.kvpreset", "user"}, {"presets/New.kvpreset", "user"}}));
}

TEST(PresetLibraryGenerations, ALibraryDestroyedWithAJobInFlight) {
    TwoLibraries two;
    kv::WorkerPool pool(1);
    Gate start;
    start.hold(pool);
    auto library = std::make_unique<kv::preset::Library>(pool);
    library->refresh(two.a);
    library.reset();
    start.release();
    pool.waitIdle();
    // The job finished into the state it kept alive, and wrote its index.
    EXPECT_EQ(kv::preset::readIndex(kv::test::readText(kv::preset::indexFile(two.a)))->size(), 1u);
}

TEST(PresetLibraryGenerations, APoolWithoutThreadsEndsEachRefreshBeforeReturning) {
    TwoLibraries two;
    kv::WorkerPool pool(0);
    {
        kv::preset::Library library(pool);
        library.refresh(two.a);
        EXPECT_FALSE(library.scanning());
        EXPECT_EQ(listed(library.entries()), onlyA);
        EXPECT_TRUE(library.takeChanged());
        library.refresh(two.b);
        EXPECT_EQ(listed(library.entries()), onlyB);
        ASSERT_EQ(library.save(two.b, presetDocument("New"), "", "").error, "");
        EXPECT_EQ(listed(library.entries()), (Listed{{"presets/B.kvpreset", "user"}, {"presets/New.kvpreset", "user"}}));
        library.refresh(two.a);
    }
    // The first refresh of a fresh library shows A's index (its scan runs inline at once).
    kv::preset::Library again(pool);
    again.refresh(two.a);
    EXPECT_EQ(listed(again.entries()), onlyA);
    EXPECT_FALSE(again.scanning());
}

// The shared mechanism as the other libraries use it, with plain entries.
struct Named {
    std::string path;
    int version = 0;
    friend bool operator==(Named const&, Named const&) = default;
};

TEST(LibraryState, PublishesOnlyNewerGenerations) {
    using State = kv::preset::LibraryState<Named>;
    auto samePath = [](Named const& a, Named const& b) { return a.path == b.path; };
    auto nothing = [](std::vector<Named> const&) {};
    State state;
    std::uint64_t const first = state.request(true);
    std::uint64_t const second = state.request(true);
    EXPECT_TRUE(state.scanning());
    EXPECT_TRUE(state.publish(second, {{"b", 0}}, true, samePath, nothing));
    EXPECT_FALSE(state.publish(first, {{"a", 0}}, true, samePath, nothing));  // older: dropped
    EXPECT_FALSE(state.scanning());
    EXPECT_EQ(state.entries(), (std::vector<Named>{{"b", 0}}));
    EXPECT_TRUE(state.takeChanged());
    EXPECT_FALSE(state.takeChanged());

    // An equal list by the test given sets no flag, yet the new entries are kept.
    EXPECT_TRUE(state.publish(state.request(false), {{"b", 1}}, false, samePath, nothing));
    EXPECT_FALSE(state.takeChanged());
    EXPECT_EQ(state.entries()[0].version, 1);

    // A change publishes past every scan in flight.
    std::uint64_t const inFlight = state.request(false);
    state.change([](std::vector<Named>& list) { kv::preset::placeByPath(list, Named{"a", 2}); }, nothing);
    EXPECT_TRUE(state.takeChanged());
    EXPECT_FALSE(state.publish(inFlight, {}, false, samePath, nothing));
    EXPECT_EQ(state.entries(), (std::vector<Named>{{"a", 2}, {"b", 1}}));
    EXPECT_FALSE(state.seed({{"z", 0}}));  // something was published

    // postScan with a pool of no threads publishes before returning.
    kv::WorkerPool pool(0);
    auto shared = std::make_shared<State>();
    EXPECT_TRUE(shared->seed({{"cached", 0}}));
    kv::preset::postScan<Named>(
        pool, shared, kv::AssetLocations{}, [](kv::AssetLocations const&) { return std::vector<Named>{{"x", 0}}; },
        samePath);
    EXPECT_EQ(shared->entries(), (std::vector<Named>{{"x", 0}}));
    kv::preset::postScan<Named>(
        pool, shared, kv::AssetLocations{},
        [](kv::AssetLocations const&) -> std::vector<Named> { throw std::runtime_error("no"); }, samePath);
    EXPECT_EQ(shared->entries(), (std::vector<Named>{{"x", 0}}));
}

}  // namespace
