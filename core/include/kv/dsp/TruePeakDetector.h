#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kv::dsp {

/// The peak of a signal between its samples: a 4-times oversampling polyphase FIR
/// (12 taps per phase, Blackman-windowed sinc, each phase normalised to unity at DC)
/// whose largest output magnitude is reported. A full-scale sine near a quarter of the
/// rate can peak well above its samples, and a converter will clip that. One per
/// channel; the constructor may run anywhere, process and reset on the audio thread.
class TruePeakDetector {
public:
    static constexpr std::uint64_t phases = 4;
    static constexpr std::uint64_t taps = 12;

    TruePeakDetector();

    // Audio thread: no allocation, locks or waits.

    /// The largest magnitude of the oversampled signal over the span; 0 when it is
    /// empty. The history carries over to the next call.
    float process(std::span<float const> samples) noexcept;
    /// Forgets the history (silence before the next sample).
    void reset() noexcept;

private:
    std::array<std::array<double, taps>, phases> coefficients{};
    /// The last 12 samples written twice in a row, so 12 consecutive ones never wrap.
    std::array<float, 2 * taps> history{};
    std::uint64_t writeIndex = 0;
};

}  // namespace kv::dsp
