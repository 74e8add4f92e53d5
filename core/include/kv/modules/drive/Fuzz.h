#pragma once

#include <string_view>
#include <tuple>

#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/modules/drive/DrivePedal.h"
#include "kv/modules/drive/FuzzCircuit.h"
#include "kv/modules/drive/PedalHost.h"

namespace kv::modules {

namespace drive {

/// The fuzz's parameters: its knobs in FuzzCircuit's order, then the level.
struct FuzzParams {  // declaration order is parameter order
    FloatParam fuzz{knobOptions("fuzz", "Fuzz")};
    FloatParam bias{knobOptions("bias", "Bias")};
    FloatParam tone{knobOptions("tone", "Tone")};
    FloatParam level{levelOptions()};
    auto knobs() noexcept { return std::tie(fuzz, bias, tone); }
};

}  // namespace drive

/// The drive pedal "core.drive.fuzz" (Fuzz): `drive::FuzzCircuit` in the drive pedal shell.
class Fuzz : public drive::DrivePedal<drive::FuzzCircuit, drive::FuzzParams> {
public:
    static constexpr std::string_view tags[] = {"fuzz", "drive", "germanium", "gated"};
    static ModuleInfo const info;
};

}  // namespace kv::modules
