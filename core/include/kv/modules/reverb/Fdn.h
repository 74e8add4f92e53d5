#pragma once

#include <array>
#include <span>

#include "kv/dsp/DelayLine.h"
#include "kv/dsp/OnePole.h"
#include "kv/modules/reverb/Allpass.h"
#include "kv/modules/reverb/TankLfo.h"
#include "kv/modules/reverb/TankSettings.h"

namespace kv::modules::reverb {

/// Line lengths in milliseconds of the room and the hall networks: mutually prime-ish
/// lengths spread over a factor of three, so that their echoes do not pile up.
inline constexpr std::array<double, 8> roomMs{11.3, 13.7, 17.1, 19.9, 23.3, 27.1, 29.9, 33.7};
inline constexpr std::array<double, 8> hallMs{37.1, 43.3, 51.7, 59.3, 67.1, 73.9, 83.3, 97.1};

/// An eight-line feedback delay network: four input diffusers, a Hadamard mix between the
/// lines, per-line damping and gains that set the decay time, and a slow wobble of the
/// even lines' lengths. Even lines feed the left output, odd lines the right.
/// prepare: control thread; the rest: audio thread, without allocating.
class Fdn {
public:
    void prepare(double sampleRate, std::span<double const, 8> delayMs);
    void reset() noexcept;
    void set(TankSettings const& settings) noexcept;
    void process(float in, float& left, float& right) noexcept;

    /// The most frames one run may hold.
    static constexpr std::uint64_t longestRun = 128;
    /// How many of the coming frames may have their outputs read before any of their inputs
    /// is pushed: fewer than the shortest delay a line reads at the present depth, at most
    /// `longestRun`, at least 1.
    std::uint64_t safeRun() const noexcept;
    /// The outputs of the next `frames` frames (at most `safeRun()`), which depend only on
    /// inputs pushed before them: reads, the lines' taps several frames at a time. `write`
    /// must follow with the same frames' inputs. process(in, l, r) is read(1) then write(1).
    void read(std::uint64_t frames, float* left, float* right) noexcept;
    /// The inputs of the frames the last `read` gave, in order, through the diffusers, the
    /// damping and the mix into the lines.
    void write(float const* in, std::uint64_t frames) noexcept;

    // For tests and tools.
    double lengthSamples(std::size_t line) const noexcept { return lengths[line]; }
    float loopGain(std::size_t line) const noexcept { return gains[line]; }

private:
    double sampleRate = 0.0;
    std::array<dsp::DelayLine, 8> lines;
    std::array<double, 8> lengths{};
    std::array<float, 8> gains{};
    std::array<dsp::OnePole, 8> damping;
    std::array<Allpass, 4> diffusers;
    TankLfo lfo;
    float depth = 0.0f;  ///< samples
    /// The run's taps, line by line, from `read` for `write`; and the modulated lines' delays.
    std::array<std::array<float, longestRun>, 8> taps{};
    std::array<std::array<double, longestRun>, 4> wobbled{};
};

}  // namespace kv::modules::reverb
