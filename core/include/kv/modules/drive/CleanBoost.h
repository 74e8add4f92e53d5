#pragma once

#include <string_view>
#include <tuple>

#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/modules/drive/CleanBoostCircuit.h"
#include "kv/modules/drive/DrivePedal.h"
#include "kv/modules/drive/PedalHost.h"

namespace kv::modules {

namespace drive {

/// The clean boost's parameters: its knobs in CleanBoostCircuit's order, then the level.
struct CleanBoostParams {  // declaration order is parameter order
    FloatParam boost{knobOptions("boost", "Boost")};
    FloatParam tone{knobOptions("tone", "Tone")};
    FloatParam level{levelOptions()};
    auto knobs() noexcept { return std::tie(boost, tone); }
};

}  // namespace drive

/// The drive pedal "core.drive.boost" (Clean Boost): `drive::CleanBoostCircuit` in the drive pedal shell.
class CleanBoost : public drive::DrivePedal<drive::CleanBoostCircuit, drive::CleanBoostParams> {
public:
    static constexpr std::string_view tags[] = {"boost", "clean", "level"};
    static ModuleInfo const info;
};

}  // namespace kv::modules
