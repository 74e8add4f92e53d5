#include "kv/host/SharedLogger.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "kv/base/EngineVersion.h"
#include "kv/platform/Folders.h"
#include "kv/platform/SystemFacts.h"

namespace kv::sharedLogger {
namespace {

diag::LoggerOptions sharedOptions() {
    diag::LoggerOptions options;
    options.folder = platform::userDataRoot() / "Korvel" / "Logs";
    options.baseName = "korvel";
    options.maxBytes = 0x100000;
    options.keep = 4;
    options.recentLines = 400;
    options.minimumLevel = diag::Level::info;
    options.perKindCap = 5;
    return options;
}

std::string startLine() {
    platform::SystemFacts const& facts = platform::systemFacts();
    std::string line = "Korvel ";
    line.append(engineVersionString()).append(" started in ");
    line.append(platform::hostApplication().filename().string()).append(" on ").append(facts.os);
    line.append(", ").append(facts.cpu).append(" (").append(std::to_string(facts.cores)).append(" cores)");
    return line;
}

}  // namespace

std::shared_ptr<diag::Logger> get() {
    // Several plug-in instances may ask at once: the lock makes sure one log exists at a
    // time. The start-up line is written once per process: a host that makes and drops
    // instance after instance (a scan) would otherwise write one for each.
    static std::mutex mutex;
    static std::weak_ptr<diag::Logger> current;
    static bool started = false;
    std::lock_guard const lock(mutex);
    if (std::shared_ptr<diag::Logger> live = current.lock()) return live;
    auto logger = std::make_shared<diag::Logger>(sharedOptions());
    logger->start(std::chrono::milliseconds(250));
    if (!std::exchange(started, true)) logger->log(diag::Level::info, "host", startLine());
    current = logger;
    return logger;
}

}  // namespace kv::sharedLogger
