#pragma once

// Drives one built-in module through its instance, as the graph does: blocks of a fixed
// size, in place, every process call under the audio-thread allocation guard.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string_view>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"

namespace kv::test {

using Signal = std::vector<float>;
using Channels = std::vector<Signal>;

template <typename T>
class ModuleRunner {
public:
    explicit ModuleRunner(double rate = 48000.0, std::uint64_t blockFrames = 64, std::uint64_t channels = 2)
        : rate(rate), blockFrames(blockFrames), channels(channels) {
        instance.prepare(ProcessSpec{rate, blockFrames, channels, channels});
        buffer.setSize(channels, blockFrames);
    }

    T& module() noexcept { return instance.moduleObject(); }
    ModuleInstanceOf<T>& moduleInstance() noexcept { return instance; }

    /// Sets a parameter by id; the test fails when the module has no such parameter.
    /// Before the first block the instance is prepared again, so the value holds from the
    /// first sample (as when a rig loads) instead of ramping there.
    void set(std::string_view id, float value) {
        Param* const param = instance.params().find(id);
        ASSERT_NE(param, nullptr) << "no parameter '" << id << "'";
        param->setValue(value);
        if (!started) instance.prepare(ProcessSpec{rate, blockFrames, channels, channels});
    }

    /// Runs the channels through the module (missing channels are silent) and returns
    /// what came out. The transport's positions move on with every block.
    Channels run(Channels const& input, Transport transport = {}) {
        std::uint64_t frames = 0;
        for (Signal const& signal : input) frames = std::max<std::uint64_t>(frames, signal.size());
        started = true;
        Channels output(channels, Signal(frames, 0.0f));
        for (std::uint64_t start = 0; start < frames; start += blockFrames) {
            std::uint64_t const count = std::min(blockFrames, frames - start);
            for (std::uint64_t c = 0; c < channels; ++c)
                for (std::uint64_t i = 0; i < count; ++i)
                    buffer.channel(c)[i] =
                        c < input.size() && start + i < input[c].size() ? input[c][start + i] : 0.0f;
            AudioBlock const block = buffer.block().subBlock(0, count);
            ProcessContext context{.input = block, .output = block, .transport = transport};
            {
                AudioThreadScope audio("module process");
                instance.process(context);
            }
            for (std::uint64_t c = 0; c < channels; ++c)
                std::copy_n(buffer.channel(c), count, output[c].begin() + static_cast<std::ptrdiff_t>(start));
            if (std::isfinite(transport.tempoBpm)) {
                transport.beatPosition += static_cast<double>(count) / rate * transport.tempoBpm / 60.0;
            }
            transport.samplePosition += static_cast<std::int64_t>(count);
        }
        return output;
    }

    /// The same signal on every channel.
    Channels runAll(Signal const& signal, Transport transport = {}) {
        return run(Channels(channels, signal), transport);
    }

    double const rate;
    std::uint64_t const blockFrames;
    std::uint64_t const channels;

private:
    ModuleInstanceOf<T> instance;
    AudioBuffer buffer;
    bool started = false;
};

/// A unit impulse at frame 0 followed by silence.
inline Signal impulse(std::uint64_t frames) {
    Signal x(frames, 0.0f);
    if (frames > 0) x[0] = 1.0f;
    return x;
}

/// A sine of the given amplitude starting at phase 0.
inline Signal sineWave(std::uint64_t frames, double hz, double rate, double amplitude = 1.0) {
    Signal x(frames);
    for (std::uint64_t t = 0; t < frames; ++t)
        x[t] = static_cast<float>(amplitude *
                                  std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(t) / rate));
    return x;
}

/// The root mean square of samples [from, to).
inline double rms(Signal const& x, std::uint64_t from, std::uint64_t to) {
    double sum = 0.0;
    to = std::min<std::uint64_t>(to, x.size());
    for (std::uint64_t t = from; t < to; ++t) sum += double(x[t]) * double(x[t]);
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

inline bool allFinite(Channels const& channels) {
    for (Signal const& x : channels)
        for (float v : x)
            if (!std::isfinite(v)) return false;
    return true;
}

/// The largest magnitude in samples [from, to).
inline float peak(Signal const& x, std::uint64_t from = 0, std::uint64_t to = UINT64_MAX) {
    float best = 0.0f;
    to = std::min<std::uint64_t>(to, x.size());
    for (std::uint64_t t = from; t < to; ++t) best = std::max(best, std::abs(x[t]));
    return best;
}

/// Transports a host may send, sane or not: no tempo, absurd tempos, zero and wrapped
/// negative denominators, negative and non-finite positions.
inline std::vector<Transport> oddTransports() {
    double const inf = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Transport> list;
    for (double tempo : {120.0, 0.0, -60.0, 1e-320, 1e9, 1.7e308, inf, nan})
        for (double beats : {-7.25, 0.0, 1e300, nan})
            for (std::uint32_t denominator : {4u, 0u, 0xFFFFFFFCu})
                list.push_back(Transport{.tempoBpm = tempo,
                                         .numerator = 7,
                                         .denominator = denominator,
                                         .beatPosition = beats,
                                         .samplePosition = -1000,
                                         .playing = true});
    return list;
}

/// Runs a loud sine through a module under every odd transport and every synced choice;
/// fails when any output sample is not finite.
template <typename T>
void expectFiniteForEveryTransport() {
    ModuleRunner<T> runner(48000.0, 64, 2);
    Signal const tone = sineWave(256, 220.0, 48000.0, 2.0);
    for (float sync : {0.0f, 1.0f, 3.0f, 8.0f, 9.0f}) {
        runner.set("sync", sync);
        for (Transport const& transport : oddTransports()) {
            Channels const out = runner.runAll(tone, transport);
            ASSERT_TRUE(allFinite(out))
                << "sync " << sync << ", tempo " << transport.tempoBpm << ", beats " << transport.beatPosition
                << ", denominator " << transport.denominator;
        }
    }
}

}  // namespace kv::test
