#pragma once

namespace kv::modules::reverb {

/// What every reverb tank takes from the module once per block.
struct TankSettings {
    double decay = 1.8;       ///< seconds for the tail to fall by 60 dB; below 0.05 counts as 0.05
    double tone = 6000.0;     ///< Hz, the damping low-pass inside the feedback paths
    float modulation = 0.3f;  ///< 0..1 depth of delay-time modulation (clamped)
};

}  // namespace kv::modules::reverb
