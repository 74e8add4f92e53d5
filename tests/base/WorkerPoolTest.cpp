#include "kv/base/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <stdexcept>
#include <vector>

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
    pool.post([&] { ++ran; });
    pool.waitIdle();
    EXPECT_EQ(ran.load(), 1);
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
    pool.waitIdle();
    EXPECT_EQ(ran.load(), 16);
}

TEST(WorkerPool, DefaultThreadsFollowTheMachine) {
    struct Case { std::uint64_t hardware, threads; };
    for (auto const c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{5, 2},
                         Case{6, 3}, Case{7, 3}, Case{8, 4}, Case{16, 4}}) {
        SCOPED_TRACE(c.hardware);
        EXPECT_EQ(kv::WorkerPool::defaultThreadsFor(c.hardware), c.threads);
    }
}
