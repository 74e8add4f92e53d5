#include "kv/modules/amp/PowerStage.h"

namespace kv::modules::amp {

void PowerStage::prepare(double oversampledRate) noexcept {
    rate = oversampledRate;
    bool const valid = std::isfinite(rate) && rate > 0.0;
    attack = valid ? static_cast<float>(std::exp(-1.0 / (0.004 * rate))) : 0.0f;
    release = valid ? static_cast<float>(std::exp(-1.0 / (0.15 * rate))) : 0.0f;
    envelope = 0.0f;
    countdown = sagInterval;
}

void PowerStage::build(double bias, double depth) noexcept {
    biasOffset = bias;
    tanhBias = std::tanh(bias);
    sagDepth = depth;
    envelope = 0.0f;
    countdown = sagInterval;
    sag = perSag = sagTarget = 1.0;
    sagStep = perSagStep = 0.0;
    previousDrive = bias;
    previousLogCosh = logCosh(bias);
}

void PowerStage::retarget() noexcept {
    countdown = sagInterval;
    // A decayed envelope goes to exact zero, so that silence never runs on subnormals.
    if (!(envelope >= 1e-30f)) envelope = 0.0f;
    double const target = std::max(0.5, 1.0 - static_cast<double>(envelope) * sagDepth);
    double const glide = static_cast<double>(sagInterval);
    // Each glide starts exactly where the last one aimed, so that rounding never adds up.
    sag = sagTarget;
    perSag = 1.0 / sagTarget;
    sagTarget = target;
    sagStep = (target - sag) / glide;
    perSagStep = (1.0 / target - perSag) / glide;
}

}  // namespace kv::modules::amp
