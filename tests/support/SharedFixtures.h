#pragma once

#include <filesystem>

namespace kv::test {

/// The shared fixtures folder (../shared beside the checkout), or empty when it is not
/// there. Tests that need it call GTEST_SKIP() with a message that says so.
inline std::filesystem::path sharedFixtures() {
#ifdef KV_SHARED_DIR
    std::filesystem::path const dir = std::filesystem::path(KV_SHARED_DIR) / "fixtures";
    if (std::filesystem::is_directory(dir)) return dir;
#endif
    return {};
}

}  // namespace kv::test
