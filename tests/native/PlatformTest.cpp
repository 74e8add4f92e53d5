/*
 * Pins how a library path is picked from a map keyed by platform: the exact processor key wins,
 * the bare family key is the fallback, and without either the result is empty.
 */
#include "kv/native/Platform.h"

#include <gtest/gtest.h>

using kv::native::libraryFor;
using kv::native::platform;

TEST(Platform, PrefersThisProcessorsLibraryOverTheFamilysOne) {
    // The expected name is fixed, so this passes only in a build for 64-bit x86 Linux.
    EXPECT_EQ(platform(), "linux-x86_64");
    struct Case {
        std::map<std::string, std::string, std::less<>> native;
        std::string expected;
    } const cases[] = {
        {{}, ""},
        {{{"macos-x86_64", "lib/mac.dylib"}}, ""},
        {{{"linux", "lib/any.so"}, {"windows-x86_64", "lib/win.dll"}}, "lib/any.so"},
        {{{"linux", "lib/any.so"}, {"linux-x86_64", "lib/x64.so"}}, "lib/x64.so"},
        {{{"linux-aarch64", "lib/arm.so"}}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(libraryFor(c.native), c.expected);
    }
}
