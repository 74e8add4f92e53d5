// Every test of this executable runs with HOME and the XDG folders in a temporary folder
// (set before the first GLib call, since GLib keeps the folders it saw first): the log,
// the calibration files, the trash and GLib's folders all land there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "DesktopTestHome.h"
#include "TempHome.h"

namespace {

class HostHomeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<kv::test::TempHome>();
        // One XDG user folder named, one not: the music folder moves, documents stay home.
        kv::test::writeFile(home->configRoot() / "user-dirs.dirs",
                            std::string_view("XDG_MUSIC_DIR=\"$HOME/Tunes\"\n"));
        kv::test::keepDesktopLocal();
    }
    void TearDown() override { home.reset(); }

    std::unique_ptr<kv::test::TempHome> home;
};

testing::Environment* const hostHome = testing::AddGlobalTestEnvironment(new HostHomeEnvironment);

}  // namespace
