#pragma once

#include <array>
#include <cstdint>

#include "kv/dsp/DelayLine.h"
#include "kv/dsp/OnePole.h"
#include "kv/modules/reverb/Allpass.h"
#include "kv/modules/reverb/TankLfo.h"
#include "kv/modules/reverb/TankSettings.h"

namespace kv::modules::reverb {

/// A plate: the classic figure-eight tank of two halves, each a modulated allpass, a delay,
/// a damper, a decay-diffusion allpass and a second delay, feeding each other; the outputs
/// are sums of taps inside both halves. Its lengths are the published ones at 29761 Hz,
/// scaled to the running rate. prepare: control thread; the rest: audio thread.
class Plate {
public:
    static constexpr double referenceRate = 29761.0;

    void prepare(double sampleRate);
    void reset() noexcept;
    void set(TankSettings const& settings) noexcept;
    void process(float in, float& left, float& right) noexcept;

    /// A length at the reference rate scaled to this rate, at least 1 sample.
    std::uint64_t scaled(double n) const noexcept;

private:
    struct Delay {
        dsp::DelayLine line;
        std::uint64_t delay = 1;
        void prepare(std::uint64_t samples) {
            delay = samples;
            line.prepare(samples + 2);
        }
        float at(double n, Plate const& plate) const noexcept { return line.read(plate.scaled(n)); }
    };

    double sampleRate = 0.0, scale = 1.0;
    std::array<Allpass, 4> diffusers;       ///< 142, 107, 379, 277
    Allpass modulatedLeft, modulatedRight;  ///< 672, 908
    Delay firstLeft, firstRight;            ///< 4453, 4217
    dsp::OnePole dampLeft, dampRight;
    Allpass diffuseLeft, diffuseRight;  ///< 1800, 2656
    Delay secondLeft, secondRight;      ///< 3720, 3163
    float leftToRight = 0.0f, rightToLeft = 0.0f;
    TankLfo lfo;
    float decayGain = 0.5f;
    float excursion = 0.0f;
};

}  // namespace kv::modules::reverb
