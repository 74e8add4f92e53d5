#pragma once

#include <string_view>
#include <tuple>

#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/modules/drive/DistortionCircuit.h"
#include "kv/modules/drive/DrivePedal.h"
#include "kv/modules/drive/PedalHost.h"

namespace kv::modules {

namespace drive {

/// The distortion's parameters: its knobs in DistortionCircuit's order, then the level.
struct DistortionParams {  // declaration order is parameter order
    FloatParam drive{knobOptions("drive", "Drive")};
    FloatParam tone{knobOptions("tone", "Tone")};
    FloatParam level{levelOptions()};
    auto knobs() noexcept { return std::tie(drive, tone); }
};

}  // namespace drive

/// The drive pedal "core.drive.distortion" (Distortion): `drive::DistortionCircuit` in the drive pedal shell.
class Distortion : public drive::DrivePedal<drive::DistortionCircuit, drive::DistortionParams> {
public:
    static constexpr std::string_view tags[] = {"distortion", "drive", "hard clip"};
    static ModuleInfo const info;
};

}  // namespace kv::modules
