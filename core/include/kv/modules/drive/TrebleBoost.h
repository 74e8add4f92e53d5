#pragma once

#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/drive/PedalHost.h"
#include "kv/modules/drive/TrebleBoostCircuit.h"

namespace kv::modules {

/// The drive pedal "core.drive.treble-boost" (Treble Boost), on the pedal host with
/// `drive::TrebleBoostCircuit`. prepare: control thread; process and reset: the thread that runs the graph.
class TrebleBoost {
public:
    static constexpr std::string_view tags[] = {"boost", "treble", "germanium"};
    static ModuleInfo const info;

    struct Params {  // declaration order is parameter order
        FloatParam boost{drive::knobOptions("boost", "Boost")};
        FloatParam tone{drive::knobOptions("tone", "Tone")};
        FloatParam level{drive::levelOptions()};
    };
    Params params;

    void prepare(ProcessSpec const& spec);
    void reset() noexcept;
    void process(ProcessContext& context) noexcept;
    std::uint64_t latencySamples() const noexcept { return host.latencySamples(); }

    drive::PedalHost<drive::TrebleBoostCircuit> const& pedal() const noexcept { return host; }

private:
    drive::PedalHost<drive::TrebleBoostCircuit> host;
};

}  // namespace kv::modules
