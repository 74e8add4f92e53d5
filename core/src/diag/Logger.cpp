/*
 * Collects log lines from ordinary callers and events from audio-thread queues, keeps the latest
 * in memory and writes them to a rotating file when a folder is configured. log formats a line and
 * queues it; drain, run by the log thread or called directly, turns waiting events into lines,
 * takes the queued batch and writes it. linesMutex guards the lines, the sources and the failure
 * record, while fileMutex covers a whole pass and is taken first. An attached queue is held by
 * pointer, so it has to stay alive until detach.
 */
#include "kv/diag/Logger.h"

#include "kv/base/Utf8.h"
#include "kv/rt/Clock.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace kv::diag {

namespace chrono = std::chrono;

Logger::Logger(LoggerOptions options_) : options(std::move(options_)) {
    if (!options.folder.empty())
        logFile.emplace(options.folder, options.baseName, options.maxBytes, options.keep);
}

// The thread is joined before the last drain, which then writes whatever was queued after the
// thread's final pass.
Logger::~Logger() {
    {
        // Set under the mutex that run waits with; otherwise the flag could change between its
        // check and its sleep, and the wake-up would be lost for a whole period.
        std::lock_guard lock(threadMutex);
        stopping = true;
    }
    threadWake.notify_all();
    if (thread.joinable()) thread.join();
    drain();
}

void Logger::start(chrono::milliseconds period) {
    std::lock_guard lock(threadMutex);
    // A second call while the thread exists changes nothing, so the first period stays in force.
    if (thread.joinable()) return;
    thread = std::thread([this, period] { run(period); });
}

void Logger::run(chrono::milliseconds period) {
    std::unique_lock lock(threadMutex);
    while (!stopping) {
        auto const deadline = chrono::steady_clock::now() + period;
        // The predicate ends the wait early for stopping alone; a spurious wake-up goes back to
        // waiting for the same deadline.
        threadWake.wait_until(lock, deadline, [this] { return stopping; });
        // Let go during the pass, so that start and the destructor do not wait for the disk.
        lock.unlock();
        drain();  // catches what a pass throws: the log thread outlives a failed pass
        lock.lock();
    }
}

Microseconds Logger::now() const {
    if (options.clock) return options.clock();
    return chrono::time_point_cast<chrono::microseconds>(chrono::system_clock::now());
}

std::string Logger::format(Microseconds time, Level level, std::string_view source,
                           std::string_view message) {
    // floor rounds towards the past, so the time of day is never negative: one microsecond before
    // 1970 gives 1969-12-31 and 23:59:59.999.
    auto const day = chrono::floor<chrono::days>(time);
    chrono::year_month_day const date{day};
    auto const millis = chrono::floor<chrono::milliseconds>(time - day).count();
    char stamp[40] = {};
    // The hour needs no modulo, as millis is below one day. For example, 3,723,004 ms becomes
    // 01:02:03.004.
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(millis / 3'600'000),
                  int(millis / 60'000 % 60), int(millis / 1000 % 60), int(millis % 1000));
    std::string line = stamp;
    line += ' ';
    std::string_view const name = levelName(level);
    line += name;
    // Pads to the width of "warning", the longest name, so the sources line up: "info" gets three
    // spaces.
    line.append(name.size() < 7 ? 7 - name.size() : 0, ' ');
    // Names from outside (file names are any bytes on Linux) reach messages; the log
    // file and the reports that quote it hold UTF-8 only.
    line += '[';
    line += validUtf8(source);
    line += "] ";
    std::size_t const messageStart = line.size();
    line += validUtf8(message);
    // A line break in the message would make one entry look like several, so each becomes a space.
    // The search starts after the prefix.
    std::replace_if(line.begin() + static_cast<std::ptrdiff_t>(messageStart), line.end(),
                    [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return line;
}

void Logger::log(Level level, std::string_view source, std::string_view message) {
    if (level < options.minimumLevel) return;
    // Formatted before the lock is taken, so other callers wait only for the append.
    std::string line = format(now(), level, source, message);
    std::lock_guard lock(linesMutex);
    append(std::move(line));
}

// The caller must hold linesMutex. The line is copied to the recent list and then moved to
// pending, which stays unused when there is no file.
void Logger::append(std::string line) {
    recentLines.push_back(line);
    while (recentLines.size() > options.recentLines) recentLines.pop_front();
    if (logFile) pending.push_back(std::move(line));
}

// The caller must hold linesMutex. Events carry monotonic times, so both clocks are read once here
// and each event's age is subtracted from the wall time to date its line.
void Logger::drainEvents() {
    Microseconds const wallNow = now();
    std::int64_t const monotonicNow = rt::nowNanoseconds();
    bool const writesWarnings = options.minimumLevel <= Level::warning;
    auto number = [](double value) {
        char text[32] = {};
        std::snprintf(text, sizeof text, "%.2f", value);
        return std::string(text);
    };
    for (Source& source : sources) {
        std::map<std::uint8_t, std::uint64_t> counts;
        while (auto const event = source.events->pop()) {
            // Counts also go up past the cap, for the summary below: with a cap of 5, eight events
            // of one kind give five lines and "3 more like it". They start afresh for each source
            // and pass.
            std::uint64_t const count = ++counts[event->kind];
            if (count > options.perKindCap || !writesWarnings) continue;
            // An event pushed after monotonicNow was read would have a negative age and be dated
            // in the future, hence the floor of zero. An age of 2,500,900 ns becomes 2500 µs.
            std::int64_t const ageUs = std::max<std::int64_t>(0, monotonicNow - event->timeNs) / 1000;
            std::string message;
            switch (event->kind) {
            case RtEvent::callbackOverran:
                message = "audio callback overran: took " + number(event->measuredMs) + " ms of " +
                          number(event->expectedMs) + " ms";
                break;
            case RtEvent::callbackLate:
                message = "audio callback late: " + number(event->measuredMs) +
                          " ms after the one before, expected " + number(event->expectedMs) + " ms";
                break;
            default: message = "audio event"; break;
            }
            append(format(wallNow - chrono::microseconds(ageUs), Level::warning, source.name, message));
        }
        // At a minimum level of error the rings are still emptied, but nothing is written.
        if (!writesWarnings) {
            source.droppedSeen = source.events->droppedCount();
            continue;
        }
        for (auto const& [kind, count] : counts)
            if (count > options.perKindCap)
                append(format(wallNow, Level::warning, source.name,
                              "\u2026 and " + std::to_string(count - options.perKindCap) +
                                  " more like it"));
        // The queue's count is a running total, so only the growth since the last report is
        // written.
        std::uint64_t const dropped = source.events->droppedCount();
        if (dropped != source.droppedSeen) {
            append(format(wallNow, Level::warning, source.name,
                          std::to_string(dropped - source.droppedSeen) +
                              " audio-thread events were dropped (the queue was full)"));
            source.droppedSeen = dropped;
        }
    }
}

void Logger::drain() noexcept {
    // The file mutex is held from taking the batch to writing it: two drains at once (the
    // log thread and a direct call) would otherwise write their batches in either order.
    // log() waits only for the lines mutex, which is let go before the disk is touched.
    std::lock_guard fileLock(fileMutex);
    std::vector<std::string> lines;
    try {
        {
            std::lock_guard lock(linesMutex);
            if (failedPasses > 0) {
                append(format(now(), Level::error, "log",
                              std::to_string(failedPasses) +
                                  " log pass(es) failed, lines may be missing: " + failureReason));
                // Cleared only once the report is appended: if that throws, the count is kept for
                // a later pass.
                failedPasses = 0;
            }
            drainEvents();
            // Takes the whole batch without copying and leaves pending empty for new lines.
            lines.swap(pending);
        }
        if (!logFile || lines.empty()) return;
        for (auto const& line : lines) logFile->write(line);
        logFile->flush();
    } catch (std::exception const& e) {
        // By now unwinding has released linesMutex, which noteFailure locks again.
        noteFailure(e.what());
    } catch (...) {
        noteFailure("unknown error");
    }
}

void Logger::noteFailure(char const* reason) noexcept {
    // Reported by the next pass that succeeds. Copied into a fixed buffer: the failure
    // may well be a lack of memory.
    std::lock_guard lock(linesMutex);
    ++failedPasses;
    // A longer reason is cut to fit and still ends in a null character.
    std::snprintf(failureReason, sizeof failureReason, "%s", reason);
}

void Logger::attach(RtEvents& events, std::string name) {
    std::lock_guard lock(linesMutex);
    // Starts from the present dropped count, so losses from before the attachment are not
    // reported.
    sources.push_back(Source{&events, std::move(name), events.droppedCount()});
}

void Logger::detach(RtEvents& events) {
    std::lock_guard lock(linesMutex);
    // Events still waiting are logged first, since the queue may be destroyed once this returns.
    // The pass covers the other sources too.
    drainEvents();
    std::erase_if(sources, [&events](Source const& source) { return source.events == &events; });
}

std::vector<std::string> Logger::recent(std::uint64_t n) const {
    std::lock_guard lock(linesMutex);
    // Limited to what is held, or the iterator would step before the beginning: asking for 10 of 3
    // lines returns all 3, oldest first.
    auto const count = std::min<std::uint64_t>(n, recentLines.size());
    return {recentLines.end() - static_cast<std::ptrdiff_t>(count), recentLines.end()};
}

std::filesystem::path Logger::file() const { return logFile ? logFile->pathOf(0) : std::filesystem::path{}; }

std::uint64_t Logger::rtDepth() const {
    std::lock_guard lock(linesMutex);
    std::uint64_t depth = 0;
    for (auto const& source : sources) depth += source.events->waiting();
    return depth;
}

// Sums over the attached sources only, so the total can fall after a detach.
std::uint64_t Logger::rtDropped() const {
    std::lock_guard lock(linesMutex);
    std::uint64_t dropped = 0;
    for (auto const& source : sources) dropped += source.events->droppedCount();
    return dropped;
}

}  // namespace kv::diag
