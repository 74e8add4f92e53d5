// Every test of this executable runs with HOME and the XDG folders in a temporary folder,
// so the shared log and the Updates folder land there, and without proxies, which would
// carry the loopback server's requests elsewhere.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "TempHome.h"

namespace {

class UpdateHomeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<kv::test::TempHome>();
        for (char const* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }
    void TearDown() override { home.reset(); }

    std::unique_ptr<kv::test::TempHome> home;
};

testing::Environment* const updateHome = testing::AddGlobalTestEnvironment(new UpdateHomeEnvironment);

}  // namespace
