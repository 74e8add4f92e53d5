#pragma once

#include <cmath>

#include "kv/dsp/SineRotor.h"

namespace kv::modules::reverb {

/// The slow sine that moves a tank's modulated delays; phase in cycles in [0, 1), its sine
/// and cosine in `rotor`.
struct TankLfo {
    double sampleRate = 0.0;
    double frequencyHz = 0.0;
    double increment = 0.0;  ///< cycles per sample; 0 when the rate is not positive
    double phase = 0.0;
    dsp::SineRotor rotor;

    void prepare(double rate, double hz) noexcept {
        sampleRate = rate;
        frequencyHz = hz;
        increment = rate > 0.0 && std::isfinite(rate) ? hz / rate : 0.0;
        rotor.setIncrement(increment, 0.0);
        reset();
    }
    void reset() noexcept {
        phase = 0.0;
        rotor.restart(phase);
    }
    void advance() noexcept {
        phase += increment;
        if (phase >= 1.0) phase -= std::floor(phase);
        rotor.advance(phase);
    }
};

}  // namespace kv::modules::reverb
