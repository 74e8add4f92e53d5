#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kv/base/JsonFwd.h"

namespace kv {
class Engine;
}

namespace kv::record {

/// How an exporter asks, waits and writes; moved into it.
struct AudioExportOptions {
    /// Called with a path, or with nothing when the user cancels.
    using Answer = std::function<void(std::optional<std::filesystem::path>)>;
    /// Asks where to save (suggested file name, answer); the answer comes later on the main
    /// thread, or at once. Empty: there is no way to ask, and every export is refused.
    std::function<void(std::string const& suggestedName, Answer answer)> saveAs;
    double timeoutSeconds = 10.0;   ///< how long to wait for the module's copy of its audio
    std::function<double()> clock;  ///< seconds; empty: a steady monotonic clock
    bool writeInline = false;       ///< write on the calling thread instead of a writer thread
    /// Starts the writer thread on the given job; empty: a plain std::thread. Tests make it
    /// fail or hold the write through it.
    std::function<std::thread(std::function<void()>)> startThread;
};

/// Saves the audio a module holds (the looper's loop) as a stereo 32-bit float WAV file,
/// answering the page's "node.exportAudio" ({"track", "node"}) once it is written: asks
/// the module for a copy, polls on every tick until the audio thread has handed it over,
/// asks the user where to save it, and writes it on a writer thread. One export at a
/// time; every export ends in exactly one reply ({"ok": true, "value": {"path": text or
/// null}} or {"ok": false, "error": text}) unless the exporter is destroyed first.
///
/// Threads: every member on the main thread. The writer thread touches only the path and
/// the audio moved into it, and at its end the finished reply under the mutex, which the
/// next `update` takes and delivers after joining the thread. The exporter never waits on
/// the audio thread. A save panel's answer that comes after the exporter is gone does
/// nothing.
class AudioExport {
public:
    using Reply = std::function<void(json const& reply)>;

    AudioExport(Engine& engine, AudioExportOptions options);
    /// Waits for a running write, then drops the job without replying.
    ~AudioExport();
    AudioExport(AudioExport const&) = delete;
    AudioExport& operator=(AudioExport const&) = delete;

    /// Starts an export for the request's argument; a refusal is replied at once.
    void start(json const& argument, Reply reply);
    /// The tick: delivers a finished write, or moves the waiting job along.
    void update();
    /// Writes the job's audio to `path` (the save panel's answer).
    void write(std::filesystem::path path);
    /// Ends the job with `reply`; nothing without a job.
    void finish(json const& reply);
    /// Joins the writer thread when one runs.
    void waitForWriting();

private:
    struct Job;
    /// The save panel's answer for the job numbered `serial`.
    void answered(std::uint64_t serial, std::optional<std::filesystem::path> chosen);
    void refuse(std::string const& text);

    Engine& engine;
    AudioExportOptions options;
    std::unique_ptr<Job> job;
    std::uint64_t jobsStarted = 0;
    std::thread writer;
    std::mutex mutex;                     // guards `finishedReply`
    std::shared_ptr<json> finishedReply;  // left by the writer thread
    /// Answers of open save panels hold this weakly: once the exporter is gone they find
    /// nothing to act on.
    std::shared_ptr<AudioExport*> self;
};

}  // namespace kv::record
