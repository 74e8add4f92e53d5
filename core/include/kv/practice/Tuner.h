#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kv/dsp/Biquad.h"
#include "kv/practice/PitchDetector.h"

namespace kv {

class PitchTap;

/// The tuner behind the page's tuner display: it takes the newest 100 ms of a track (plus
/// a lead-in for its filter), low-passes and decimates them to about 10 kHz, gates
/// silence and unclear readings, and steadies what it reads so that the display neither
/// flickers nor lags: the first readings unsmoothed, then the median of the last three; a
/// change of more than 30 cents is shown at once, a smaller one moves 40 % of the way per
/// reading; a reading is held through up to three misses.
///
/// Lives on the main thread, one per watched track; it only reads the track's tap.
/// Construction allocates; `listen` and `steady` allocate nothing (a tap at another rate
/// rebuilds the tuner, which does).
class Tuner {
public:
    /// rate in Hz of the samples to come.
    explicit Tuner(double rate);

    /// The steadied pitch of the tap's newest samples since its watch began
    /// (`readPosition`). Rebuilds the tuner first when the tap runs at another rate.
    Pitch listen(PitchTap const& tap);
    /// The steadied pitch of these samples (at the tuner's rate): the newest fill the end
    /// of the history, the rest of it becomes silence. No samples: the history as it is.
    Pitch listen(std::span<float const> samples) noexcept;
    /// The last step of both: a raw reading steadied.
    Pitch steady(Pitch raw) noexcept;

    double sampleRate() const noexcept { return rate; }
    /// The decimation factor D and the window length W (decimated samples).
    std::uint64_t decimation() const noexcept { return factor; }
    std::uint64_t windowLength() const noexcept { return window.size(); }
    /// The samples the tuner keeps at the full rate: D × (W + 64).
    std::uint64_t historyLength() const noexcept { return history.size(); }

private:
    void build(double sampleRate);
    Pitch analyse() noexcept;

    double rate = 48000.0;
    std::uint64_t factor = 4;
    std::vector<float> history;
    std::vector<float> window;
    dsp::Biquad lowPass[2];
    PitchDetector detector;
    std::array<float, 3> recent{};  ///< the last accepted frequencies, oldest first
    std::uint32_t recentCount = 0;
    Pitch shown;
    std::uint32_t misses = 0;
};

}  // namespace kv
