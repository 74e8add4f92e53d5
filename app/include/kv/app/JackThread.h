#pragma once

#include <pthread.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define KV_JACK_THREAD_ASAN 1
#endif
#endif

namespace kv::app {

/// Runs `work` on one of libjack's threads with cancellation held off until it is done.
///
/// libjack stops a client's threads with an asynchronous pthread_cancel: its process thread
/// when the client is deactivated (even while a late cycle still runs the callback), its
/// notification thread when the client closes. A cancel that lands inside our work tears it
/// half done, and one that unwinds a noexcept frame ends the program. Held off, it stays
/// pending and acts in here once the work has returned.
///
/// Call it from the function handed to libjack, which must not be noexcept itself: the
/// cancel unwinds through it. The work may be, and on the audio thread is, noexcept.
/// Real-time safe: two changes of a flag of the calling thread.
template <typename Work>
void runUncancelled(Work&& work) {
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    work();
#ifdef KV_JACK_THREAD_ASAN
    // A cancel unwinds the frames from here up without their ends running, which would leave
    // their stack poisoned under the thread's exit: it is cleared first (a few kilobytes).
    __asan_handle_no_return();
#endif
    pthread_setcancelstate(previous, nullptr);  // a cancel that arrived meanwhile acts here
}

}  // namespace kv::app
