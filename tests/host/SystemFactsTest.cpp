/*
 * Checks how a kernel release becomes the system's display text, and that the facts about this
 * machine agree with the kernel and are gathered into one shared object.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "kv/platform/SystemFacts.h"

namespace {

TEST(SystemFacts, OsTextFromKernelRelease) {
    struct Case {
        char const* release;
        char const* os;
    };
    // A third number of zero is dropped (6.1.0 gives 6.1), while a missing first or second number
    // counts as 0 (6 gives 6.0).
    for (Case const& c : {Case{"6.1.0-18-amd64", "Linux 6.1"}, Case{"5.15.3-arch1", "Linux 5.15.3"},
                          Case{"6.8.12", "Linux 6.8.12"}, Case{"4.19", "Linux 4.19"}, Case{"6", "Linux 6.0"},
                          Case{"", "Linux 0.0"}, Case{"6.0.0", "Linux 6.0"}}) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(kv::platform::detail::osText(c.release), c.os);
    }
}

TEST(SystemFacts, DescribeThisMachineOnce) {
    kv::platform::SystemFacts const& facts = kv::platform::systemFacts();
    EXPECT_TRUE(facts.os.starts_with("Linux ")) << facts.os;
    EXPECT_EQ(facts.cores, ::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GT(facts.memoryMb, 0u);
    // The same address means callers may keep the reference.
    EXPECT_EQ(&kv::platform::systemFacts(), &facts);
}

}  // namespace
