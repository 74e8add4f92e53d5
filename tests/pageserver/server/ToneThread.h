#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <thread>

namespace kv::host {
class PluginCore;
}

namespace kv::pageserver {

/// A stand-in for the sound card: a thread that feeds the core a plucked A (110 Hz,
/// peaks at -6 dBFS, decaying, once a second), or the given phrase over and over, on one
/// input in blocks of `blockFrames`, paced to real time, so the meters and the tuner have
/// something to show.
/// Made and destroyed on the main thread after the core's prepare; the thread itself
/// only calls the core's process, which neither allocates nor locks.
class ToneThread {
public:
    /// `phrase` (empty: the plucked A) must outlive the thread.
    ToneThread(host::PluginCore& core, double rateHz, std::size_t blockFrames, std::span<float const> phrase = {});
    /// Stops and joins the thread.
    ~ToneThread();
    ToneThread(ToneThread const&) = delete;
    ToneThread& operator=(ToneThread const&) = delete;

    /// Blocks processed so far.
    std::size_t blocks() const { return processed.load(std::memory_order_relaxed); }

private:
    void run(host::PluginCore& core, double rateHz, std::size_t blockFrames, std::span<float const> phrase);

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> processed{0};
    std::thread thread;
};

}  // namespace kv::pageserver
