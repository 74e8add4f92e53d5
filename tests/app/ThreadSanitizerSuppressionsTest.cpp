// The suppressions of scripts/tsan.sh quiet what the libraries do inside themselves,
// never a race of ours that runs on their threads or from their main loop.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool threadSanitizer = true;
#else
constexpr bool threadSanitizer = false;
#endif
#elif defined(__SANITIZE_THREAD__)
constexpr bool threadSanitizer = true;
#else
constexpr bool threadSanitizer = false;
#endif

TEST(ThreadSanitizerSuppressions, ARaceInAnIdleCallbackOfOursIsReported) {
    if (!threadSanitizer) GTEST_SKIP() << "only a build with ThreadSanitizer can report the race";
    // The run's own suppressions; the report goes to standard error, whatever the run's
    // options say, and the program stops at it.
    std::string const options = std::string("TSAN_OPTIONS=suppressions=") + KV_SOURCE_DIR +
                                "/scripts/tsan.supp halt_on_error=1 exitcode=66 log_path=stderr";
    char const* const argv[] = {KV_GLIB_IDLE_RACE, nullptr};
    char const* const envp[] = {options.c_str(), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), const_cast<gchar**>(envp), G_SPAWN_DEFAULT,
                             nullptr, nullptr, &out, &err, &status, &error))
        << (error != nullptr ? error->message : "");
    std::string const report = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 66) << "the race went unreported:\n" << report;
    EXPECT_NE(report.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << report;
    EXPECT_NE(report.find("writeInIdle"), std::string::npos) << report;
}

}  // namespace
