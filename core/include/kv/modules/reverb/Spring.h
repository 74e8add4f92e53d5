#pragma once

#include <array>
#include <cstdint>

#include "kv/dsp/DelayLine.h"
#include "kv/dsp/OnePole.h"
#include "kv/modules/reverb/TankSettings.h"

namespace kv::modules::reverb {

/// Two springs, left and right, of different lengths: a delay loop per side whose feedback
/// runs through eighteen first-order allpasses (the dispersive chirp of a spring) and a
/// damping low-pass. prepare: control thread; the rest: audio thread.
class Spring {
public:
    struct Side {
        dsp::DelayLine line;
        std::uint64_t delay = 1;
        std::array<float, 18> allpassStates{};
        dsp::OnePole damping;
        float feedback = 0.0f;
        float feedbackGain = 0.0f;
        double loopSeconds = 0.033;
    };

    void prepare(double sampleRate);
    void reset() noexcept;
    void set(TankSettings const& settings) noexcept;
    void process(float in, float& left, float& right) noexcept;
    float run(Side& side, float x) noexcept;

    Side const& leftSide() const noexcept { return left; }
    Side const& rightSide() const noexcept { return right; }

private:
    double sampleRate = 0.0;
    Side left, right;
    dsp::OnePole inputFilter;  ///< 150 Hz, used as a high-pass
};

}  // namespace kv::modules::reverb
