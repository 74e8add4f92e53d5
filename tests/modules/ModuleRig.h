#pragma once

// Runs a built-in module class the way the graph does: through its ModuleInstanceOf,
// prepared for a spec, block by block in place (the output block views the first
// channels of the input's buffer), every process call under the audio-thread allocation
// guard. Signals are planar: one vector of frames per channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"

namespace kv::test {

using Signal = std::vector<std::vector<float>>;

template <typename T>
class ModuleRig {
public:
    explicit ModuleRig(double rate = 48000.0, std::uint64_t maxBlock = 512, std::uint64_t inputs = 2,
                       std::uint64_t outputs = 2)
        : spec{rate, maxBlock, inputs, outputs} {}

    /// Sets a parameter by id (as the engine, a preset or tone matching does); fails the
    /// test for an unknown id.
    void set(std::string_view id, float value) {
        Param* const p = instance.params().find(id);
        ASSERT_NE(p, nullptr) << "no parameter '" << id << "'";
        p->setValue(value);
    }

    /// Prepares with the spec given at construction.
    void prepare() { instance.prepare(spec); }

    /// Renders `input` in blocks of `block` frames (the last one shorter), in place; the
    /// result is the first `outputs` channels (the spec's output count unless given).
    Signal render(Signal const& input, std::uint64_t block = 0, std::uint64_t outputs = 0) {
        if (block == 0) block = spec.maxBlockFrames;
        if (outputs == 0) outputs = spec.outputChannels;
        std::uint64_t const inputs = input.size();
        std::uint64_t const frames = inputs == 0 ? 0 : input.front().size();
        AudioBuffer buffer(std::max(inputs, outputs), frames);
        for (std::uint64_t c = 0; c < inputs; ++c)
            std::copy(input[c].begin(), input[c].end(), buffer.channel(c));
        AudioBlock const all = buffer.block();
        {
            AudioThreadScope audio(std::string(T::info.id) + " process");
            for (std::uint64_t start = 0; start < frames; start += block) {
                std::uint64_t const n = std::min(block, frames - start);
                ProcessContext context{.input = ConstAudioBlock{all.channelPointers, inputs, start, n},
                                       .output = AudioBlock{all.channelPointers, outputs, start, n}};
                instance.process(context);
            }
        }
        Signal out(outputs);
        for (std::uint64_t c = 0; c < outputs; ++c)
            out[c].assign(buffer.channel(c), buffer.channel(c) + frames);
        return out;
    }

    /// The module's readings, as the page's telemetry takes them (under the guard too:
    /// reading allocates nothing).
    std::vector<float> read() {
        std::vector<float> values(readingSize(T::info), 0.0f);
        AudioThreadScope guard(std::string(T::info.id) + " read");
        instance.read(values);
        return values;
    }

    T& module() noexcept { return instance.moduleObject(); }

    ProcessSpec spec;
    ModuleInstanceOf<T> instance;
};

/// `frames` of a sine of the given amplitude and frequency, from phase 0.
inline std::vector<float> sineWave(std::uint64_t frames, double hz, double rate, double amplitude = 1.0) {
    std::vector<float> x(frames);
    for (std::uint64_t t = 0; t < frames; ++t)
        x[t] = static_cast<float>(amplitude *
                                  std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(t) / rate));
    return x;
}

/// The same samples on `channels` channels.
inline Signal onChannels(std::vector<float> const& x, std::uint64_t channels = 2) {
    return Signal(channels, x);
}

/// Reproducible noise in −1 … 1.
inline std::vector<float> noise(std::uint64_t frames, std::uint32_t seed = 1) {
    std::vector<float> x(frames);
    std::uint32_t state = seed;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return x;
}

/// Peak amplitude of a steady sine from the rms of frames [from, end).
inline double sineAmplitude(std::vector<float> const& y, std::uint64_t from) {
    double sum = 0.0;
    for (std::uint64_t t = from; t < y.size(); ++t) sum += static_cast<double>(y[t]) * y[t];
    return std::sqrt(2.0 * sum / static_cast<double>(y.size() - from));
}

inline double toDb(double gain) {
    return 20.0 * std::log10(gain);
}

/// The steady-state gain in dB of a prepared rig for a sine at `hz`: one second of a unit
/// sine on every input channel, measured over its second half on channel `channel`.
template <typename T>
double sineGainDb(ModuleRig<T>& rig, double hz, std::uint64_t channel = 0) {
    auto const frames = static_cast<std::uint64_t>(rig.spec.sampleRate);
    Signal const out =
        rig.render(onChannels(sineWave(frames, hz, rig.spec.sampleRate), rig.spec.inputChannels));
    return toDb(sineAmplitude(out[channel], frames / 2));
}

/// Renders `input` through fresh rigs in blocks of 1, 7, 64 and 512 frames (after
/// `setup(rig)` and prepare) and expects the same output bit for bit: a module's state
/// runs on from block to block, and only parameter changes wait for a block start.
template <typename T, typename Setup>
void expectSameOutputForAnyBlockSize(Setup&& setup, Signal const& input, double rate = 48000.0) {
    Signal reference;
    for (std::uint64_t const block : {512u, 64u, 7u, 1u}) {
        ModuleRig<T> rig(rate, 512, input.size(), 2);
        setup(rig);
        rig.prepare();
        Signal const out = rig.render(input, block);
        if (reference.empty())
            reference = out;
        else
            EXPECT_EQ(out, reference) << "blocks of " << block << " frames";
    }
}

/// The first frame after a reset starts from the current coefficients, not from a glide
/// out of old ones: a running module given `settings`, let settle and reset answers an
/// impulse exactly as a fresh one prepared with them.
template <typename T, typename Settings>
void expectResetStartsFromTheCurrentCurve(Settings&& settings) {
    std::vector<float> impulse(256, 0.0f);
    impulse[0] = 1.0f;
    ModuleRig<T> fresh;
    settings(fresh);
    fresh.prepare();
    Signal const expected = fresh.render(onChannels(impulse));

    ModuleRig<T> moved;
    moved.prepare();
    moved.render(onChannels(noise(960)));
    settings(moved);
    moved.render(onChannels(noise(4800)));  // past any parameter smoothing
    moved.instance.reset();
    EXPECT_EQ(moved.render(onChannels(impulse)), expected);
}

/// For the fixed-band EQs (graphic and match): after `settled` bands have settled, moving
/// band number `moved` (0-based, id `movedId`) redesigns that band alone. A redesign starts
/// a 16-frame coefficient glide even when nothing changes, so the glides show which bands
/// were designed: one frame after the design point only the moved band's has 15 to go.
template <typename T>
void expectOnlyTheMovedBandRedesigned(std::vector<std::pair<std::string_view, float>> const& settled,
                                      std::string_view movedId, std::size_t moved) {
    ModuleRig<T> rig(48000.0, 16);
    for (auto const& [id, value] : settled) rig.set(id, value);
    rig.prepare();
    rig.render(onChannels(noise(480)), 16);  // 30 design points: settled
    rig.set(movedId, 6.0f);
    rig.render(onChannels(noise(1)), 16);  // one frame: a design pass, then one step of glide
    for (std::size_t b = 0; b < T::bandCount; ++b) {
        SCOPED_TRACE(testing::Message() << "band " << b);
        for (std::uint64_t channel = 0; channel < 2; ++channel)
            EXPECT_EQ(rig.module().sections().section(channel, b).remaining, b == moved ? 15u : 0u);
    }
}

}  // namespace kv::test
