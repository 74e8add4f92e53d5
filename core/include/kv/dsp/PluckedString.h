#pragma once

#include <cstdint>
#include <vector>

namespace kv::dsp {

/// How a note is started.
struct Pluck {
    double position = 0.2;    // where the burst's triangle peaks, as a fraction of the period; 0.02 … 0.5
    float brightness = 0.5f;  // 0 … 1: more noise and less smoothing when higher
    float level = 1.0f;       // the burst's gain; limited to ±1e6
    float softness = 0.0f;    // extra smoothing of the burst (a palm or a soft pick)
    std::uint32_t seed = 0;   // the noise seed: the same pluck always makes the same burst
};

/// How the string sounds.
struct StringTone {
    double decay = 3.0;  // seconds for a 60 dB fall at the fundamental; at least 0.005
    // The decay at the damping frequency (5 kHz, or 0.4·rate if lower) as a fraction of
    // decay; at least 0.002; above 1 no loss filter is used.
    double damping = 0.3;
    double stiffness = 0.1;  // 0 … 1: dispersion, the all-pass coefficient −0.6·stiffness
    double pickup = 0.15;    // pickup position as a fraction of the string; 0.005 … 0.5
    double pickup2 = 0.0;    // a second pickup (averaged with the first); 0 or less for none
};

/// One voice of a waveguide string: a delay line closed through a dispersion filter (two
/// first-order all-passes) and a one-pole loss filter, excited by a shaped noise-and-
/// triangle burst and read through one or two pickup taps. Its pitch can glide; a note can
/// be re-struck and choked. Delay, filters and taps are recomputed every 32 samples and
/// the delays glide linearly between. The voice switches itself off once its burst has
/// been played and its loop has fallen below 1e-6.
///
/// Mono. prepare on the control thread (it sizes the buffers); everything else runs on
/// the owner's audio thread and never allocates or locks.
class PluckedString {
public:
    static constexpr std::uint64_t controlInterval = 32;  // samples between control updates

    // Control thread.
    /// rate: hertz (below 1 kHz counts as 1 kHz). Sizes the line for notes down to 20 Hz and
    /// silences the voice.
    void prepare(double rate);

    // Audio thread: no allocation, locks or waits.
    /// Silences the voice: line and filter states cleared, inactive, pitchRatio 1, no choke.
    void reset() noexcept;
    /// hertz limited to 20 … rate/10 (NaN gives 20).
    [[nodiscard]] double clampFrequency(double hertz) const noexcept;
    /// The sounding frequency, glide and pitchRatio included, limited to 20 … rate/10.
    [[nodiscard]] double frequency() const noexcept;
    /// Starts a note from silence. Does nothing before prepare.
    void pluck(double hertz, Pluck const& pluck, StringTone const& tone) noexcept;
    /// Adds a new burst on top of the ringing line at the current pitch; ignored when inactive.
    void strike(Pluck const& pluck) noexcept;
    /// Writes a new burst one period (periodSamples) long; pluck and strike use it.
    void excite(Pluck const& pluck, double periodSamples) noexcept;
    /// Glides to the frequency along a straight line in log frequency over the time (at
    /// least one control update).
    void glideTo(double hertz, double seconds) noexcept;
    /// Fades the voice out linearly over that many samples; a faster choke already running
    /// stays in force; ignored when inactive. choke(0) lets one more sample through.
    void choke(std::uint64_t samples) noexcept;
    /// The control update; process runs it every 32 samples.
    void tick() noexcept;
    /// The line's value `delay` samples back from the write position, by 4-point Lagrange
    /// and by linear interpolation.
    [[nodiscard]] float read(double delay) const noexcept;
    [[nodiscard]] float readLinear(double delay) const noexcept;
    /// The next output sample; 0 when inactive.
    float process() noexcept;

    /// The burst's noise for a seed and a sample index: SplitMix64's mixing of
    /// (seed << 32) XOR index, its top 24 bits as a uniform value in −1 … 1.
    [[nodiscard]] static double noise(std::uint32_t seed, std::uint64_t index) noexcept;

    std::uint64_t lineLength() const noexcept { return line.size(); }
    std::uint64_t excitationCapacity() const noexcept { return excitation.size(); }
    /// The loss filter's pole from the last control update (0: a plain gain).
    float lossFilterPole() const noexcept { return lossPole; }

    // Members the owner reads or sets directly (audio thread).
    bool active = false;
    float chokeLevel = 1.0f;  // 1 until choked, then falling to 0
    double pitchRatio = 1.0;  // a multiplier on the frequency: the bend
    StringTone tone;

private:
    void silence(bool keepPitchRatio) noexcept;
    double period() const noexcept { return rate / frequency(); }

    double rate = 48000;
    std::vector<float> line;
    std::uint64_t mask = 0;
    std::uint64_t writeIndex = 0;
    std::vector<float> excitation;
    std::uint64_t excitationLength = 0;
    std::uint64_t excitationIndex = 0;
    double logFrequency = 0, targetLogFrequency = 0, glideStep = 0;
    double delay = 2, delayStep = 0;
    double tap1 = 0, tap1Step = 0, tap2 = 0, tap2Step = 0;
    std::uint64_t countdown = 0;
    float allpassCoefficient = 0;
    float allpassState1 = 0, allpassState2 = 0;
    float loopGain = 0, lossPole = 0, lossState = 0;
    float outputScale = 1;
    bool twoPickups = false;
    float chokeStep = 0;
    float peak = 0;
};

}  // namespace kv::dsp
