#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "TempFolder.h"
#include "kv/host/SharedLogger.h"
#include "kv/platform/SystemFacts.h"

namespace {

namespace fs = std::filesystem;

bool isStartLine(std::string const& line) {
    return line.find("[host] Korvel 1.0.0 started in ") != std::string::npos;
}

std::size_t startLinesIn(std::vector<std::string> const& lines) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), isStartLine));
}

std::vector<std::string> linesOf(std::string const& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/// Holders share one log until all let go; the next holder gets a new log, and the file
/// has one start-up line for the whole process however many logs were made (a host that
/// scans makes and drops instance after instance).
TEST(SharedLogger, HoldersShareOneLogUntilAllLetGoAndTheProcessStartsOnce) {
    fs::path const file = fs::path(std::getenv("XDG_DATA_HOME")) / "Korvel/Logs/korvel.log";
    std::weak_ptr<kv::diag::Logger> firstLog;
    {
        std::shared_ptr<kv::diag::Logger> const first = kv::sharedLogger::get();
        std::shared_ptr<kv::diag::Logger> const second = kv::sharedLogger::get();
        EXPECT_EQ(first, second);
        EXPECT_EQ(first->file(), file);
        firstLog = first;
    }
    // The last holder let go: the log is gone and its lines are on disk.
    EXPECT_TRUE(firstLog.expired());
    std::vector<std::string> const written = linesOf(kv::test::readText(file));
    ASSERT_EQ(startLinesIn(written), 1u);
    auto const& facts = kv::platform::systemFacts();
    std::string const expected = "Korvel 1.0.0 started in kv_host_tests on " + facts.os + ", " + facts.cpu +
                                 " (" + std::to_string(facts.cores) + " cores)";
    auto const line = std::find_if(written.begin(), written.end(), isStartLine);
    EXPECT_TRUE(line->ends_with("info   [host] " + expected)) << *line;

    std::shared_ptr<kv::diag::Logger> const third = kv::sharedLogger::get();
    EXPECT_NE(third.get(), nullptr);
    third->log(kv::diag::Level::info, "host", "the third log");
    third->drain();
    std::vector<std::string> const after = linesOf(kv::test::readText(file));
    EXPECT_EQ(startLinesIn(after), 1u);
    EXPECT_TRUE(after.back().ends_with("the third log")) << after.back();
}

}  // namespace
