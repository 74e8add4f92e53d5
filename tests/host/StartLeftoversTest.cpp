#include <gtest/gtest.h>

#include "PlantedLeftovers.h"
#include "kv/host/StartLeftovers.h"
#include "kv/platform/Folders.h"

namespace {

// The app's start: what interrupted installs and imports left days ago goes, what one
// running now is writing stays.
TEST(StartLeftovers, RemovesOldLeftoversOfInstallsAndImportsOnce) {
    std::filesystem::path const dataRoot = kv::platform::userDataRoot();
    kv::test::plantLeftovers(dataRoot);
    kv::host::removeStartLeftovers();
    EXPECT_TRUE(kv::test::leftoversSwept(dataRoot));
    // Once per process: a later call leaves new ones to the next start.
    kv::test::plantLeftovers(dataRoot);
    kv::host::removeStartLeftovers();
    EXPECT_TRUE(std::filesystem::exists(dataRoot / "Korvel" / kv::test::plantedLeftovers().front().path));
}

}  // namespace
