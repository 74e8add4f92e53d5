#include "kv/modules/amp/PowerStage.h"

namespace kv::modules::amp {

void PowerStage::prepare(double oversampledRate) noexcept {
    rate = oversampledRate;
    bool const valid = std::isfinite(rate) && rate > 0.0;
    attack = valid ? static_cast<float>(std::exp(-1.0 / (0.004 * rate))) : 0.0f;
    release = valid ? static_cast<float>(std::exp(-1.0 / (0.15 * rate))) : 0.0f;
    envelope = 0.0f;
    previousEnvelope = 0.0f;
}

void PowerStage::build(double bias, double sag) noexcept {
    biasOffset = bias;
    tanhBias = std::tanh(bias);
    sagDepth = sag;
    envelope = 0.0f;
    previousEnvelope = 0.0f;
    lastSag = 1.0;
    previousDrive = bias;
    previousLogCosh = logCosh(bias);
}

}  // namespace kv::modules::amp
