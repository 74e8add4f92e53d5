// libjack stops its threads with an asynchronous cancel, as a thread of this test does: the
// work under runUncancelled finishes whole, and the cancel acts once it has returned.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "kv/app/JackThread.h"

namespace {

struct Cancelled {
    std::atomic<bool> entered{false};
    std::atomic<bool> cancelSent{false};
    std::atomic<bool> workDone{false};
    std::atomic<bool> ranOn{false};  ///< the callback went on past the work
};

// As libjack calls a callback: not noexcept, on a thread that is cancelled asynchronously.
void callback(Cancelled& state) {
    kv::app::runUncancelled([&]() noexcept {
        state.entered.store(true);
        while (!state.cancelSent.load()) std::this_thread::yield();
        state.workDone.store(true);
    });
    state.ranOn.store(true);
}

void* thread(void* state) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    callback(*static_cast<Cancelled*>(state));
    return nullptr;
}

}  // namespace

TEST(JackThread, ACancelDuringTheWorkActsOnceTheWorkIsDone) {
    Cancelled state;
    pthread_t worker{};
    ASSERT_EQ(pthread_create(&worker, nullptr, &thread, &state), 0);
    while (!state.entered.load()) std::this_thread::yield();
    ASSERT_EQ(pthread_cancel(worker), 0);
    state.cancelSent.store(true);
    ASSERT_EQ(pthread_join(worker, nullptr), 0);
    EXPECT_TRUE(state.workDone.load());
    EXPECT_FALSE(state.ranOn.load());
}
