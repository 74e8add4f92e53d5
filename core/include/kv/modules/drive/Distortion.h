#pragma once

#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/drive/DistortionCircuit.h"
#include "kv/modules/drive/PedalHost.h"

namespace kv::modules {

/// The drive pedal "core.drive.distortion" (Distortion), on the pedal host with `drive::DistortionCircuit`.
/// prepare: control thread; process and reset: the thread that runs the graph.
class Distortion {
public:
    static constexpr std::string_view tags[] = {"distortion", "drive", "hard clip"};
    static ModuleInfo const info;

    struct Params {  // declaration order is parameter order
        FloatParam drive{drive::knobOptions("drive", "Drive")};
        FloatParam tone{drive::knobOptions("tone", "Tone")};
        FloatParam level{drive::levelOptions()};
    };
    Params params;

    void prepare(ProcessSpec const& spec);
    void reset() noexcept;
    void process(ProcessContext& context) noexcept;
    std::uint64_t latencySamples() const noexcept { return host.latencySamples(); }

    drive::PedalHost<drive::DistortionCircuit> const& pedal() const noexcept { return host; }

private:
    drive::PedalHost<drive::DistortionCircuit> host;
};

}  // namespace kv::modules
