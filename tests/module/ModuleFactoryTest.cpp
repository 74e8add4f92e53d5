/*
 * Checks what a kv::ModuleFactory keeps when it is copied, moved or destroyed, and how
 * kv::readingSize adds up. A factory is built from an info, a create function and a shared holder,
 * and composedFactory also hands out a weak_ptr to that holder. The weak_ptr shows whether the
 * storage still lives without keeping it alive itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestModules.h"
#include "kv/module/ModuleFactory.h"

namespace {

TEST(ModuleInfo, ReadingSizeIsTheSumOfTheReadingCounts) {
    EXPECT_EQ(kv::readingSize(kv::ModuleInfo{}), 0u);
    // Counts are added, not specs: 1 + 2 + 401 = 404.
    static constexpr kv::ReadingSpec loop[] = {
        {.id = "state", .count = 1}, {.id = "position", .count = 2}, {.id = "wave", .count = 401}};
    EXPECT_EQ(kv::readingSize(kv::ModuleInfo{.readingSpecs = loop}), 404u);
}

/// Texts composed at run time, kept alive by the factory's holder.
struct ComposedStorage {
    std::string name = "Composed";
};

// The local storage pointer dies on return, so the factory is then the sole owner of the text that
// info.name refers to.
kv::ModuleFactory composedFactory(std::weak_ptr<ComposedStorage const>& watch) {
    auto storage = std::make_shared<ComposedStorage const>();
    watch = storage;
    kv::ModuleInfo info{.id = "pack.composed"};
    info.name = storage->name;
    return kv::ModuleFactory(info, nullptr, storage);
}

TEST(ModuleFactory, ACopyKeepsComposedStorageAliveAfterTheOriginalIsGone) {
    std::weak_ptr<ComposedStorage const> watch;
    auto original = std::make_unique<kv::ModuleFactory>(composedFactory(watch));
    kv::ModuleFactory const copy = *original;
    // From here only the copy can own the storage; a copy that dropped the holder would leave its
    // name dangling.
    original.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(copy.info.name, "Composed");
    EXPECT_EQ(copy.holder, watch.lock());
}

TEST(ModuleFactory, ABuiltInFactoryHasNoHolderThroughCopies) {
    kv::ModuleFactory const factory = kv::factoryFor<kv::test::GainModule>();
    kv::ModuleFactory const copy = factory;
    EXPECT_EQ(copy.holder, nullptr);
    ASSERT_TRUE(copy.create);
    std::unique_ptr<kv::ModuleInstance> const instance = copy.create();
    EXPECT_EQ(instance->info().id, "test.gain");
    // Read through a pointer the compiler cannot see through: clang may fold the static's
    // text to this file's own copy of the literal, which the sanitizers keep apart.
    kv::ModuleInfo const* volatile staticInfo = &kv::test::GainModule::info;
    // Compares addresses, not characters: the instance must report the static info's own text
    // rather than a duplicate.
    EXPECT_EQ(instance->info().name.data(), staticInfo->name.data());
    EXPECT_EQ(instance->holder(), nullptr);
}

TEST(ModuleFactory, AFactoryWithoutCreateIsAValidValue) {
    kv::ModuleFactory const empty(kv::ModuleInfo{.id = "x"}, nullptr);
    std::vector<kv::ModuleFactory> const list{empty, empty};
    EXPECT_FALSE(list[1].create);
    EXPECT_EQ(list[1].info.id, "x");
}

TEST(ModuleFactory, MovingLeavesTheSourceWithoutCreateAndHolder) {
    std::weak_ptr<ComposedStorage const> watch;
    kv::ModuleFactory source = composedFactory(watch);
    // composedFactory passes a null create, so the source needs a callable before the move has
    // anything to take away.
    source.create = [] { return std::unique_ptr<kv::ModuleInstance>(); };
    kv::ModuleFactory const moved = std::move(source);
    EXPECT_FALSE(source.create);  // NOLINT: the moved-from state is the point
    EXPECT_EQ(source.holder, nullptr);
    EXPECT_TRUE(moved.create);
    EXPECT_FALSE(watch.expired());
}

TEST(ModuleFactory, DestructionReleasesTheHolderBeforeTheCreateFunction) {
    auto log = std::make_shared<std::vector<std::string>>();
    // Copies of the recorder share one token, so a destructor that sees a count of 1 belongs to
    // the last copy and temporaries log nothing. The declared destructor also rules out an
    // implicit move, so the token is never null.
    struct Recorder {
        std::shared_ptr<std::vector<std::string>> log;
        std::shared_ptr<int> token = std::make_shared<int>();
        ~Recorder() {
            if (token.use_count() == 1) log->push_back("create");
        }
        std::unique_ptr<kv::ModuleInstance> operator()() const { return nullptr; }
    };
    {
        std::shared_ptr<void const> holder(new int(0), [log](int const* p) {
            log->push_back("holder");
            delete p;
        });
        // Moving the holder in leaves the factory as its only owner. A reference kept by the local
        // would outlive the factory and log "holder" after "create".
        kv::ModuleFactory const factory(kv::ModuleInfo{}, Recorder{log}, std::move(holder));
    }
    EXPECT_EQ(*log, (std::vector<std::string>{"holder", "create"}));
}

}  // namespace
