#include "kv/base/WorkerPool.h"

namespace kv {

void WorkerPool::runQuietly(Job& job) noexcept {
    // A failing job reports through its own result; the pool counts it and carries on.
    // The job's captured state is released inside the same guard, on this thread, so
    // that whatever its release does belongs to the job. (A destructor that throws still
    // ends the process: the language makes every destructor, and std::function's, a
    // no-throw boundary.)
    try {
        job();
    } catch (...) {
        failures.fetch_add(1, std::memory_order_relaxed);
    }
    try {
        job = nullptr;
    } catch (...) {
        failures.fetch_add(1, std::memory_order_relaxed);
    }
}

WorkerPool::WorkerPool(std::uint64_t threads) {
    workers.reserve(threads);
    for (std::uint64_t i = 0; i < threads; ++i)
        workers.emplace_back([this](std::stop_token token) { run(token); });
}

WorkerPool::~WorkerPool() {
    waitIdle();
    for (auto& worker : workers) worker.request_stop();
    // Taking the mutex once means no worker sits between its stop test and its wait.
    { std::lock_guard lock(mutex); }
    wake.notify_all();
    workers.clear();  // joins
}

void WorkerPool::post(Job job) {
    if (workers.empty()) {
        runQuietly(job);
        return;
    }
    {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(job));
    }
    wake.notify_one();
}

void WorkerPool::waitIdle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return queue.empty() && running == 0; });
}

void WorkerPool::run(std::stop_token const& token) {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, token, [this] { return !queue.empty(); });
        if (queue.empty()) return;  // stop requested; queued jobs always run first
        Job job = std::move(queue.front());
        queue.pop_front();
        ++running;
        lock.unlock();
        runQuietly(job);  // also frees the captured state, here on the worker
        lock.lock();
        if (--running == 0 && queue.empty()) idle.notify_all();
    }
}

std::uint64_t WorkerPool::defaultThreadsFor(std::uint64_t hardwareThreads) noexcept {
    if (hardwareThreads <= 1) return 1;
    if (hardwareThreads < 8) return hardwareThreads / 2;
    return 4;
}

std::uint64_t WorkerPool::defaultThreads() {
    return defaultThreadsFor(std::thread::hardware_concurrency());
}

}  // namespace kv
