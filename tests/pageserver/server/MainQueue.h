#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "kv/platform/FileDialog.h"

namespace kv::pageserver {

/// The page server's stand-in for the main loop's task queue: what the app's parts and
/// their workers post runs on the server's own thread at the next tick, never inside the
/// post. Posting: any thread; `runPending`: the server's thread.
class MainQueue {
public:
    /// Queues a task; safe from any thread, and from inside a task.
    platform::PostFunction poster();
    /// Runs the tasks queued before this call; those they post wait for the next one.
    void runPending();

private:
    std::mutex mutex;  // guards `tasks`, never held while a task runs
    std::deque<std::function<void()>> tasks;
};

}  // namespace kv::pageserver
