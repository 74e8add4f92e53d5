#pragma once

#include "kv/diag/Level.h"
#include "kv/diag/RotatingFile.h"
#include "kv/diag/RtEvents.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kv::diag {

using Microseconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

/// Everything the owner decides about a logger; every field is set by the owner.
struct LoggerOptions {
    std::filesystem::path folder;           ///< empty: no file, recent lines only
    std::string baseName;                   ///< file name stem
    std::uint64_t maxBytes = 0;             ///< size cap of the current file
    std::uint64_t keep = 0;                 ///< older numbered files kept
    std::uint64_t recentLines = 0;          ///< formatted lines kept in memory
    Level minimumLevel = Level::info;       ///< lines below it are dropped
    std::uint64_t perKindCap = 0;           ///< event lines of one kind per source per drain
    std::function<Microseconds()> clock;    ///< wall clock; empty: the system clock
};

/// The process-wide diagnostic log. Any thread but the audio thread writes lines with
/// log(); the audio thread pushes RtEvents into a ring attached here. A log thread
/// wakes every period, turns waiting events into rate-limited warning lines and appends
/// new lines to the rotating file; the latest lines also stay in memory.
///
/// Locks: the lines mutex (pending and recent lines, sources, the consumer side of every
/// attached ring) and the file mutex (the file; held by a drain from taking its batch to
/// writing it, so batches reach the file in order). A drain takes the file mutex first
/// and holds the lines mutex only to take the batch, so writing to disk never blocks
/// log() for longer than handing over the list. A pass that throws (no memory while
/// formatting, a failing disk) is caught and reported by the next pass; neither the log
/// thread nor a caller of drain sees the exception. The logger does not own attached
/// rings; their owners detach them before freeing them.
class Logger {
public:
    explicit Logger(LoggerOptions options);
    /// Stops the thread, drains once more, closes the file.
    ~Logger();
    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;

    // Any thread but the audio thread.
    /// Starts the log thread; a second call does nothing. Throws std::system_error.
    void start(std::chrono::milliseconds period);
    void log(Level level, std::string_view source, std::string_view message);
    void attach(RtEvents& events, std::string name);
    /// Writes the ring's waiting events, then forgets it.
    void detach(RtEvents& events);
    /// The last n kept lines, oldest first.
    std::vector<std::string> recent(std::uint64_t n) const;
    /// The current file's path, or empty without a file.
    std::filesystem::path file() const;
    std::uint64_t rtDepth() const;
    std::uint64_t rtDropped() const;
    Microseconds now() const;
    /// One pass of the log thread; callable directly (tests, shutdown paths). Throws nothing.
    void drain() noexcept;

    /// One log line, without its newline.
    static std::string format(Microseconds time, Level level, std::string_view source,
                              std::string_view message);

private:
    struct Source {
        RtEvents* events = nullptr;
        std::string name;
        std::uint64_t droppedSeen = 0;
    };

    void append(std::string line);  // lines mutex held
    void drainEvents();             // lines mutex held
    void run(std::chrono::milliseconds period);
    void noteFailure(char const* reason) noexcept;

    LoggerOptions options;
    mutable std::mutex linesMutex;
    std::vector<std::string> pending;
    std::deque<std::string> recentLines;
    std::vector<Source> sources;
    std::optional<RotatingFile> logFile;
    std::uint64_t failedPasses = 0;  // lines mutex
    char failureReason[160] = {};    // lines mutex
    std::mutex fileMutex;
    std::mutex threadMutex;
    std::condition_variable threadWake;
    bool stopping = false;
    std::thread thread;
};

}  // namespace kv::diag
