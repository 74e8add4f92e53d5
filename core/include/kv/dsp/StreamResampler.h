#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv::dsp {

/// Converts a mono float stream from one sample rate to another in real time, block by
/// block, with a polyphase Kaiser-windowed sinc filter and an exact rational step L/M
/// (input rate / output rate, reduced by continued fractions: 44100 → 48000 is 147/160).
/// With M ≤ 1024 there is one filter row per phase; otherwise 257 rows with linear
/// interpolation between neighbours. Output k lies at input time k·L/M; the first output
/// of a freshly reset resampler needs `half` input samples.
///
/// Threads: `prepare` allocates (control thread). `process`, `reset` and the readers run on
/// the owner's audio thread and allocate nothing; one thread at a time.
class StreamResampler {
public:
    /// Builds the filter for the rate pair and clears the history; returns the half filter
    /// length (16, or ⌈16·L/M⌉ when down-sampling stretches the filter). Rates within
    /// 0.5 Hz of each other (and rates that are not finite and above 0) give L = M = 1: a
    /// 32-tap linear-phase low-pass at 0.437 of the rate. Throws std::bad_alloc.
    std::uint64_t prepare(double inputRate, double outputRate);

    // Audio thread.

    /// Clears the history and restarts the positions; returns the half filter length.
    std::uint64_t reset() noexcept;
    /// Consumes the whole input and writes every output it can complete; returns how many
    /// it wrote. Outputs beyond the output span are dropped (their input is consumed all the
    /// same); `maxOutput(input.size())` outputs always fit.
    std::uint64_t process(std::span<float const> input, std::span<float> output) noexcept;
    /// ⌈n·M/L⌉: the most outputs that n inputs can complete.
    std::uint64_t maxOutput(std::uint64_t n) const noexcept;
    /// One output at the current phase from `taps` history samples starting at h.
    float readAt(float const* h) const noexcept;
    /// Moves the read position by one output step, L/M input samples.
    void advance() noexcept;

    /// The delay in outer frames of converting outerRate → innerRate → outerRate with two
    /// of these resamplers: the most the second one's output can lag its input stream. 0
    /// when the rates are within 0.5 Hz. 44100 ↔ 48000 gives 32.
    static std::uint64_t roundTripDelay(double outerRate, double innerRate) noexcept;

    std::uint64_t inStep() const noexcept { return inputStep; }    ///< L
    std::uint64_t outStep() const noexcept { return outputStep; }  ///< M
    std::uint64_t taps() const noexcept { return tapCount; }       ///< 2·half
    std::uint64_t phaseRows() const noexcept { return tapCount == 0 ? 0 : table.size() / tapCount; }
    bool isExact() const noexcept { return exact; }

private:
    std::vector<float> table;    ///< phase rows of `taps` coefficients, row after row
    std::vector<float> history;  ///< taps + 256 input samples
    std::uint64_t tapCount = 0;
    std::uint64_t half = 0;
    std::uint64_t readPos = 0;                    ///< history index of the first tap of the next output
    std::uint64_t writePos = 0;                   ///< valid samples in history
    std::uint64_t inputStep = 1, outputStep = 1;  ///< L, M
    std::uint64_t wholeStep = 1, fracStep = 0;    ///< L div M, L mod M
    std::uint64_t phase = 0;  ///< 0 … M − 1: the next output's sub-sample position in 1/M
    bool exact = true;
    double phaseScale = 256.0;  ///< 256/M
};

}  // namespace kv::dsp
