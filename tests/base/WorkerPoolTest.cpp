/*
 * Checks a pool that runs posted jobs on background threads, or inside post when it has none. The
 * tests post jobs, wait for the pool to be idle or destroy it, and then look at what ran.
 * Variables that jobs write to are declared before the pool, so they outlive its workers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kv/base/WorkerPool.h"

TEST(WorkerPool, WithoutThreadsRunsJobsInsidePost) {
    kv::WorkerPool pool(0);
    bool ran = false;
    pool.post([&] { ran = true; });
    EXPECT_TRUE(ran);
    pool.post([] { throw std::runtime_error("dropped"); });
    pool.post(nullptr);  // an empty job is dropped the same way
    pool.waitIdle();
}

TEST(WorkerPool, OneWorkerRunsJobsInPostingOrder) {
    std::vector<int> order;
    std::mutex mutex;
    {
        kv::WorkerPool pool(1);
        for (int i = 0; i < 50; ++i)
            pool.post([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
            });
        pool.waitIdle();
        ASSERT_EQ(order.size(), 50u);
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[std::size_t(i)], i);
}

TEST(WorkerPool, AThrowingJobDoesNotEndItsWorker) {
    kv::WorkerPool pool(1);
    std::atomic<int> ran{0};
    pool.post([] { throw std::runtime_error("job failed"); });
    // With a single worker, this job can run only if that worker survived the exception before it.
    pool.post([&] { ++ran; });
    pool.waitIdle();
    EXPECT_EQ(ran.load(), 1);
}

// The owner learns that background work failed; a failed job's captured state is still
// released by the time the pool is idle, on the thread that ran it.
TEST(WorkerPool, FailedJobsAreCountedAndTheirStateIsReleased) {
    struct State {
        explicit State(std::thread::id* where) : releasedOn(where) {}
        // The destructor writes the current thread's id here, which shows both that the state was
        // released and where.
        std::thread::id* releasedOn;
        ~State() { *releasedOn = std::this_thread::get_id(); }
    };
    for (std::uint64_t threads : {0u, 1u, 3u}) {
        SCOPED_TRACE(threads);
        std::thread::id releasedOn;
        kv::WorkerPool pool(threads);
        // The job holds the only reference to the state, so the state dies with the job.
        pool.post([state = std::make_shared<State>(&releasedOn)] { throw std::runtime_error("failed"); });
        pool.post(nullptr);
        pool.post([] {});
        pool.waitIdle();
        // The throwing job and the null job count as failed and the empty lambda does not, which
        // makes 2.
        EXPECT_EQ(pool.failedJobs(), 2u);
        EXPECT_NE(releasedOn, std::thread::id{});
        // Without workers the job runs inside post on this very thread, so the ids differ only
        // when there are threads.
        if (threads > 0) {
            EXPECT_NE(releasedOn, std::this_thread::get_id());
        }
    }
}

TEST(WorkerPool, DestructionRunsEveryQueuedJob) {
    std::atomic<int> ran{0};
    {
        kv::WorkerPool pool(2);
        for (int i = 0; i < 10; ++i)
            pool.post([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // keep the queue full
                ++ran;
            });
    }
    // There is no waitIdle before the pool goes, so the destructor itself has to finish the jobs
    // still queued.
    EXPECT_EQ(ran.load(), 10);
}

TEST(WorkerPool, JobsMayPostJobs) {
    std::atomic<int> ran{0};
    kv::WorkerPool pool(3);
    for (int i = 0; i < 8; ++i)
        pool.post([&] {
            ++ran;
            pool.post([&] { ++ran; });
        });
    // Waiting must include jobs posted by running jobs: 8 outer and 8 inner ones make 16.
    pool.waitIdle();
    EXPECT_EQ(ran.load(), 16);
}

TEST(WorkerPool, DefaultThreadsFollowTheMachine) {
    struct Case {
        std::uint64_t hardware, threads;
    };
    // Half the hardware threads, rounded down and kept between 1 and 4: 7 gives 3, 16 gives 4, and
    // an unknown count of 0 still gives 1.
    for (auto const c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{5, 2}, Case{6, 3},
                         Case{7, 3}, Case{8, 4}, Case{16, 4}}) {
        SCOPED_TRACE(c.hardware);
        EXPECT_EQ(kv::WorkerPool::defaultThreadsFor(c.hardware), c.threads);
    }
}
