#include "kv/cab/CabModel.h"

#include "kv/dsp/Decibels.h"
#include "kv/dsp/MinimumPhase.h"

#include <algorithm>
#include <cmath>

namespace kv::cab {

std::vector<float> renderCab(CabModel const& model, MicPlacement const& mic, double sampleRate) {
    double const lengthSeconds = 0.1;
    auto const length = sampleRate > 0.0 && std::isfinite(sampleRate) ? std::uint64_t(lengthSeconds * sampleRate) : 0;
    if (length == 0) return {};

    // At least four spectrum points per response sample keeps the cepstrum from aliasing.
    std::uint64_t size = 4096;
    while (size < 4 * length) size *= 2;
    std::vector<float> magnitudes(size / 2 + 1);
    double const floorDb = -150.0;
    for (std::uint64_t i = 0; i < magnitudes.size(); ++i) {
        double const frequency = double(std::max<std::uint64_t>(1, i)) * sampleRate / double(size);
        double const level = cabLevelDb(model, mic, frequency);
        magnitudes[i] = float(dsp::dbToGain(level > floorDb ? std::min(level, 150.0) : floorDb));
    }
    std::vector<float> response = dsp::minimumPhaseFromMagnitude(magnitudes, length);

    // Unit energy at 48 kHz; at other rates the energy scales with 48000 / rate, so that
    // the convolved level stays the same whatever the rate.
    double energy = 0.0;
    for (float const sample : response) energy += double(sample) * double(sample);
    if (!std::isfinite(energy)) {
        std::fill(response.begin(), response.end(), 0.0f);
    } else if (energy > 0.0) {
        double const target = 48000.0 / sampleRate;
        double const gain = std::sqrt(target / energy);
        for (float& sample : response) sample = float(double(sample) * gain);
    }
    return response;
}

}  // namespace kv::cab
