#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kv {

/// A fixed set of threads running background jobs (asset decoding, level measuring,
/// library rescans). Jobs return nothing through the pool: they leave results in state
/// the poster polls, or post onward. Never on the audio thread.
///
/// Threads: post from the control thread or from a job; waitIdle and the destructor
/// from the owner, never from a job (it would wait for itself). The pool stays at one
/// address for its whole life.
class WorkerPool {
public:
    using Job = std::function<void()>;

    /// threads: 0 makes a pool that runs every job inside post, on the poster's thread.
    explicit WorkerPool(std::uint64_t threads);
    /// Runs every queued job, then stops and joins the workers.
    ~WorkerPool();
    WorkerPool(WorkerPool const&) = delete;
    WorkerPool& operator=(WorkerPool const&) = delete;

    /// Queues the job (first in, first out). A job that throws is ended and counted in
    /// failedJobs; the worker goes on with the next job.
    void post(Job job);
    /// Blocks until the queue is empty and no job is running.
    void waitIdle();

    /// Threads for this machine: 1 below two hardware threads, half of them below
    /// eight, else 4.
    /// Jobs that ended with an exception (an empty job counts too), since construction.
    /// Any thread.
    std::uint64_t failedJobs() const noexcept { return failures.load(std::memory_order_relaxed); }

    static std::uint64_t defaultThreads();
    static std::uint64_t defaultThreadsFor(std::uint64_t hardwareThreads) noexcept;

private:
    void run(std::stop_token const& token);
    void runQuietly(Job& job) noexcept;

    std::mutex mutex;                   // guards queue and running
    std::condition_variable_any wake;   // a job was queued, or the pool stops
    std::condition_variable idle;       // the last running job finished, queue empty
    std::deque<Job> queue;
    std::uint64_t running = 0;
    std::atomic<std::uint64_t> failures{0};
    std::vector<std::jthread> workers;
};

}  // namespace kv
