#pragma once

#include <string_view>
#include <tuple>

#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/modules/drive/DrivePedal.h"
#include "kv/modules/drive/PedalHost.h"
#include "kv/modules/drive/TrebleBoostCircuit.h"

namespace kv::modules {

namespace drive {

/// The treble boost's parameters: its knobs in TrebleBoostCircuit's order, then the level.
struct TrebleBoostParams {  // declaration order is parameter order
    FloatParam boost{knobOptions("boost", "Boost")};
    FloatParam tone{knobOptions("tone", "Tone")};
    FloatParam level{levelOptions()};
    auto knobs() noexcept { return std::tie(boost, tone); }
};

}  // namespace drive

/// The drive pedal "core.drive.treble-boost" (Treble Boost): `drive::TrebleBoostCircuit` in the drive pedal
/// shell.
class TrebleBoost : public drive::DrivePedal<drive::TrebleBoostCircuit, drive::TrebleBoostParams> {
public:
    static constexpr std::string_view tags[] = {"boost", "treble", "germanium"};
    static ModuleInfo const info;
};

}  // namespace kv::modules
