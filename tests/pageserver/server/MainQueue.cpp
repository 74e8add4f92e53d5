/*
 * Takes the whole queue under the lock and runs it after the lock is released, so a task can post
 * without a deadlock.
 */
#include "MainQueue.h"

#include <utility>

namespace kv::pageserver {

platform::PostFunction MainQueue::poster() {
    // Keeps a bare `this`: the queue must outlive every poster.
    return [this](std::function<void()> task) {
        std::lock_guard const lock(mutex);
        tasks.push_back(std::move(task));
    };
}

void MainQueue::runPending() {
    std::deque<std::function<void()>> taken;
    {
        std::lock_guard const lock(mutex);
        taken.swap(tasks);
    }
    for (auto& task : taken) task();
}

}  // namespace kv::pageserver
