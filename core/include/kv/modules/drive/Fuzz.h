#pragma once

#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/drive/FuzzCircuit.h"
#include "kv/modules/drive/PedalHost.h"

namespace kv::modules {

/// The drive pedal "core.drive.fuzz" (Fuzz), on the pedal host with `drive::FuzzCircuit`.
/// prepare: control thread; process and reset: the thread that runs the graph.
class Fuzz {
public:
    static constexpr std::string_view tags[] = {"fuzz", "drive", "germanium", "gated"};
    static ModuleInfo const info;

    struct Params {  // declaration order is parameter order
        FloatParam fuzz{drive::knobOptions("fuzz", "Fuzz")};
        FloatParam bias{drive::knobOptions("bias", "Bias")};
        FloatParam tone{drive::knobOptions("tone", "Tone")};
        FloatParam level{drive::levelOptions()};
    };
    Params params;

    void prepare(ProcessSpec const& spec);
    void reset() noexcept;
    void process(ProcessContext& context) noexcept;
    std::uint64_t latencySamples() const noexcept { return host.latencySamples(); }

    drive::PedalHost<drive::FuzzCircuit> const& pedal() const noexcept { return host; }

private:
    drive::PedalHost<drive::FuzzCircuit> host;
};

}  // namespace kv::modules
