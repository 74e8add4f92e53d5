/*
 * Picks a power-of-two oversampling factor that brings a host rate near a target rate.
 */
#include "kv/modules/drive/PedalHost.h"

namespace kv::modules::drive {

std::uint64_t oversamplingFactorFor(double rate, double targetRate) noexcept {
    // For a target of 176400 Hz, f stops at 4: 48000 Hz is below 88200 and gets 4, 96000 Hz gets
    // 2, and 176400 Hz keeps 1.
    std::uint64_t factor = 1;
    double const most = targetRate / 44100.0;
    for (std::uint64_t f = 2; static_cast<double>(f) <= most; f *= 2)
        if (rate < targetRate * 2.0 / static_cast<double>(f)) factor = f;
    return factor;
}

}  // namespace kv::modules::drive
