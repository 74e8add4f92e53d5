#pragma once

#include <cmath>
#include <string_view>
#include <tuple>

#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/modules/drive/DrivePedal.h"
#include "kv/modules/drive/OverdriveCircuit.h"
#include "kv/modules/drive/PedalHost.h"

namespace kv::modules {

namespace drive {

inline constexpr std::string_view overdriveVoices[] = {"Warm", "Clear"};

/// The overdrive's parameters: its knobs in OverdriveCircuit's order, the level, then the
/// voice switch.
struct OverdriveParams {  // declaration order is parameter order
    FloatParam drive{knobOptions("drive", "Drive")};
    FloatParam tone{knobOptions("tone", "Tone")};
    FloatParam level{levelOptions()};
    ChoiceParam voice{{.id = "voice", .name = "Voice", .choices = overdriveVoices}};
    auto knobs() noexcept { return std::tie(drive, tone); }
    /// Read unsmoothed: any value that rounds to 1 is Clear.
    void setSwitches(OverdriveCircuit& circuit) const noexcept {
        circuit.chooseVoice(std::lround(voice.get()) == 1);
    }
};

}  // namespace drive

/// The drive pedal "core.drive.overdrive" (Overdrive): `drive::OverdriveCircuit` in the drive pedal shell.
class Overdrive : public drive::DrivePedal<drive::OverdriveCircuit, drive::OverdriveParams> {
public:
    static constexpr std::string_view tags[] = {"overdrive", "drive", "mid", "boost"};
    static constexpr auto const& voices = drive::overdriveVoices;
    static ModuleInfo const info;
};

}  // namespace kv::modules
