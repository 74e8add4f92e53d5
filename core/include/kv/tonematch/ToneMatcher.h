#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/base/Json.h"
#include "kv/protocol/RequestTable.h"

namespace kv {

class Engine;

/// What a tone matcher is given by its owner.
struct ToneMatcherOptions {
    AssetLocations locations;           ///< where the offline engine finds the rig's assets
    std::filesystem::path takesFolder;  ///< the recorder's takes; empty where there are none (the plug-in)
    /// A copy of the levelling phrase kept from the guitar setup (mono, 48 kHz), empty
    /// when there is none; may itself be empty. Called on the main thread.
    std::function<std::vector<float>()> levellingPhrase;
    /// Starts the worker thread on the given job; empty: a plain std::thread. Tests hold
    /// the worker back through it.
    std::function<std::thread(std::function<void()>)> startThread;
};

/// Serves the page's tone-match requests ("match.get", "match.analyse", "match.clear"):
/// fits a match EQ that brings a track's rig toward a reference recording, one analysis
/// at a time on a worker thread of its own, and keeps the state the page shows. Built
/// after the live engine and destroyed before it.
///
/// Threads: construction, destruction, `handle`, `state` and `wait` on the main thread;
/// `changes` from any thread. The worker works on copies (rig, registry, locations,
/// bytes, samples) and an engine of its own; it takes the mutex only to publish its
/// outcome. The mutex guards the shown state, the generation and the busy flag;
/// `changes` is bumped after every change of the shown state, outside the mutex, so a
/// tick can poll it without locking and then ask for `state`.
class ToneMatcher {
public:
    ToneMatcher(Engine& engine, ToneMatcherOptions options);
    /// Waits for a running analysis to end.
    ~ToneMatcher();
    ToneMatcher(ToneMatcher const&) = delete;
    ToneMatcher& operator=(ToneMatcher const&) = delete;

    /// {"status", "error", "track", "sources": {"phrase", "takes"}, "result"}.
    json state() const;
    /// The reply to one request: {"ok": true, "value": …} or {"ok": false, "error": text};
    /// never throws.
    json handle(std::string_view name, json const& argument);
    using Handler = std::function<json(ToneMatcher&, json const& argument)>;
    /// The tone-match requests, bound once.
    static protocol::RequestTable<Handler> const& requestTable();
    /// Blocks until no worker runs (and its last change is counted).
    void wait();
    /// Counts the changes of the shown state.
    std::uint64_t changes() const noexcept { return changeCount.load(std::memory_order_acquire); }

private:
    struct Playing;
    struct Job;

    json analyse(json const& argument);
    void clear();
    /// Worker thread: the whole analysis, then its outcome published.
    void work(Job& job);
    void changed() noexcept { changeCount.fetch_add(1, std::memory_order_acq_rel); }

    Engine& engine;
    ToneMatcherOptions options;

    mutable std::mutex mutex;
    std::condition_variable finished;
    std::string status = "idle";
    std::string error;
    json result;
    std::optional<std::uint64_t> track;
    std::uint64_t generation = 0;
    bool busy = false;
    std::atomic<std::uint64_t> changeCount{0};
    std::thread worker;  // main thread only
};

}  // namespace kv
