// Every test of this executable runs with HOME and the XDG folders in a temporary folder,
// so the plug-in's log, library and calibration files land there, and without a display
// unless a test starts its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "DesktopTestHome.h"
#include "PlantedLeftovers.h"
#include "TempHome.h"

namespace {

class ClapHomeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<kv::test::TempHome>();
        kv::test::keepDesktopLocal();
        // Before any instance: the plug-in's first one sweeps them.
        kv::test::plantLeftovers(home->dataRoot());
    }
    void TearDown() override { home.reset(); }

    std::unique_ptr<kv::test::TempHome> home;
};

testing::Environment* const clapHome = testing::AddGlobalTestEnvironment(new ClapHomeEnvironment);

}  // namespace

#include "DesktopLeakSuppressions.h"
