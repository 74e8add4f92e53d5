/*
 * Feeds a core with a mono signal in real time from a thread of its own, either a decaying sine it
 * computes or a phrase it repeats. The constructor starts the loop; the destructor raises the stop
 * flag, which the loop checks once per block, and waits for the thread to end. The output buffers
 * only give the core somewhere to write, as nothing here reads them.
 */
#include "ToneThread.h"

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "kv/host/PluginCore.h"

namespace kv::pageserver {

// The thread uses stop and processed as soon as it starts, so the thread member must stay declared
// after both.
ToneThread::ToneThread(host::PluginCore& core, double rateHz, std::size_t blockFrames,
                       std::span<float const> phrase)
    : thread([this, &core, rateHz, blockFrames, phrase] { run(core, rateHz, blockFrames, phrase); }) {}

ToneThread::~ToneThread() {
    stop.store(true);
    thread.join();
}

void ToneThread::run(host::PluginCore& core, double rateHz, std::size_t blockFrames,
                     std::span<float const> phrase) {
    constexpr double toneHz = 110.0;
    constexpr double peak = 0.5;
    constexpr double decayPerSecond = 3.0;
    std::vector<float> input(blockFrames);
    std::array<std::vector<float>, 2> output{std::vector<float>(blockFrames),
                                             std::vector<float>(blockFrames)};
    std::array<float const*, 1> inputs{input.data()};
    std::array<float*, 2> outputs{output[0].data(), output[1].data()};
    auto const blockTime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(blockFrames) / rateHz));
    auto next = std::chrono::steady_clock::now();
    std::size_t frame = 0;
    // The rate must be at least 1, because the modulo below divides by this.
    auto const framesPerPluck = static_cast<std::size_t>(rateHz);
    while (!stop.load(std::memory_order_relaxed)) {
        for (float& sample : input) {
            if (!phrase.empty()) {
                sample = phrase[frame % phrase.size()];
                ++frame;
                continue;
            }
            double const sinceStart = static_cast<double>(frame) / rateHz;
            // The envelope restarts with each pluck while the sine's phase runs on. At 48000 Hz,
            // frame 72000 is 0.5 s into its pluck, so its envelope is exp(-1.5), about 0.22.
            double const sincePluck = static_cast<double>(frame % framesPerPluck) / rateHz;
            sample = static_cast<float>(peak * std::exp(-decayPerSecond * sincePluck) *
                                        std::sin(2.0 * std::numbers::pi * toneHz * sinceStart));
            ++frame;
        }
        core.process(inputs, outputs, blockFrames, {}, nullptr);
        processed.fetch_add(1, std::memory_order_relaxed);
        // Counting from the last deadline, not from now, keeps late wake-ups from adding up.
        next += blockTime;
        auto const now = std::chrono::steady_clock::now();
        // A machine too busy to keep up starts afresh rather than catch up in a burst.
        if (now - next > std::chrono::milliseconds(100)) next = now;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace kv::pageserver
