// Links: app
// PracticeLog.json: reading never fails, whatever the text; what a read gives is written
// back, and after one such save and load a second save and load changes nothing (values
// settle in tenths, days whose seconds round to nothing go once).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/base/Json.h"
#include "kv/practice/PracticeLog.h"

namespace {

std::filesystem::path const& logFile() {
    static kv::fuzz::Scratch const folder("practice");
    static std::filesystem::path const file = folder.path() / "PracticeLog.json";
    return file;
}

/// Reads the file as the app does and gives the text a save of what was read would write.
std::string readAndWrite(std::string_view text) {
    std::ofstream(logFile(), std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    kv::practice::PracticeOptions options;
    options.path = logFile();
    options.today = [] { return std::string("2024-03-09"); };
    kv::practice::PracticeLog log(std::move(options));
    if (log.isDirty() || log.revision() != 1) std::abort();
    return kv::practice::detail::logToJson(log.allDays(), log.goal())
        .dump(1, ' ', false, kv::json::error_handler_t::replace);
}

}  // namespace

KV_FUZZ_TARGET(practice_log) {
    std::string const first = readAndWrite(kv::fuzz::textOf(data, size));
    std::string const second = readAndWrite(first);
    if (readAndWrite(second) != second) std::abort();
    return 0;
}
