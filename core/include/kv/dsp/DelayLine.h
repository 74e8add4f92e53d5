#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kv::dsp {

/// A ring of floats for delays, echoes and pitch voices: push one sample per frame, then
/// read it back at a whole or fractional delay. The ring is a power of two long so that
/// every index is masked into it; whatever delay a caller asks for, no read leaves the
/// ring. Owned by one module; `prepare` runs on the control thread, everything else on
/// the owner's audio thread without allocating.
class DelayLine {
public:
    // Control thread.

    /// Allocates a zeroed ring of the smallest power of two not below longest + 3 samples
    /// (room for the four taps of a cubic read at the longest delay). Throws std::bad_alloc.
    void prepare(std::uint64_t longestDelay);

    // Audio thread: no allocation.

    /// Zeroes the ring and the write position.
    void clear() noexcept;

    /// Stores the newest sample. Does nothing before `prepare`.
    void push(float sample) noexcept {
        if (ring.empty()) return;
        position = (position + 1) & mask;
        ring[position] = sample;
    }

    /// push for each of `count` samples in turn. Does nothing before `prepare`.
    void push(float const* samples, std::uint64_t count) noexcept;

    /// The sample pushed `delay` pushes before the newest (0 = the newest); delays past
    /// the longest read the longest. 0 before `prepare`.
    float read(std::uint64_t delay) const noexcept {
        if (ring.empty()) return 0.0f;
        return at(delay < longest ? delay : longest);
    }

    /// read as it will read `ahead` pushes from now, for a caller that reads a run of frames
    /// before it pushes them: exact while the delay is at least ahead + 1.
    float read(std::uint64_t delay, std::uint64_t ahead) const noexcept {
        if (ring.empty()) return 0.0f;
        return ring[(position + ahead - (delay < longest ? delay : longest)) & mask];
    }

    /// Catmull-Rom interpolation at a fractional delay in samples. The delay is held to
    /// [0, longest] (NaN reads at 0) so that even a caller's bad arithmetic stays inside the
    /// ring. 0 before `prepare`.
    float readCubic(double delay) const noexcept { return readCubic(delay, 0); }

    /// readCubic as it will read `ahead` pushes from now, for a caller that reads a run of
    /// frames before it pushes them: exact while the delay is at least ahead + 1, so that
    /// every sample read has been pushed already.
    float readCubic(double delay, std::uint64_t ahead) const noexcept {
        if (ring.empty()) return 0.0f;
        double const d = limit(delay);
        auto const i = static_cast<std::uint64_t>(d);
        auto const f = static_cast<float>(d - static_cast<double>(i));
        // i - 1 wraps to the newest-but-one side of the ring at i = 0, which the mask keeps
        // inside: the first tap then reads one sample "ahead", a harmless old value.
        std::uint64_t const newest = position + ahead;
        auto const at = [&](std::uint64_t back) { return ring[(newest - back) & mask]; };
        float const p = at(i - 1), q = at(i), s = at(i + 1), u = at(i + 2);
        return q + f * (0.5f * (s - p) +
                        f * ((p - 2.5f * q + 2.0f * s - 0.5f * u) + f * (0.5f * (u - p) + 1.5f * (q - s))));
    }

    /// readCubic(delays[j], j) into out[j] for j = 0 … count − 1: the taps of a run of
    /// frames read before any of them is pushed. Where the processor has AVX2 four frames
    /// are read at a time by the same arithmetic in the same order, so the floats are the
    /// same. 0s before `prepare`.
    void readCubicRun(double const* delays, float* out, std::uint64_t count) const noexcept;

    /// Straight-line interpolation at a fractional delay, held like `readCubic`.
    float readLinear(double delay) const noexcept {
        if (ring.empty()) return 0.0f;
        double const d = limit(delay);
        auto const i = static_cast<std::uint64_t>(d);
        auto const f = static_cast<float>(d - static_cast<double>(i));
        float const q = at(i);
        return q + (at(i + 1) - q) * f;
    }

    // Any thread, once prepared.

    std::uint64_t longestDelay() const noexcept { return longest; }
    std::uint64_t size() const noexcept { return ring.size(); }
    bool isEmpty() const noexcept { return ring.empty(); }

private:
    float at(std::uint64_t delay) const noexcept { return ring[(position - delay) & mask]; }
    double limit(double delay) const noexcept {
        auto const top = static_cast<double>(longest);
        if (!(delay > 0.0)) return 0.0;  // also NaN
        return delay < top ? delay : top;
    }

    std::vector<float> ring;
    std::uint64_t mask = 0;
    std::uint64_t position = 0;
    std::uint64_t longest = 0;
};

}  // namespace kv::dsp
