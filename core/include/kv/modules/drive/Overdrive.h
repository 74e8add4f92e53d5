#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/drive/OverdriveCircuit.h"
#include "kv/modules/drive/PedalHost.h"

namespace kv::modules {

/// The drive pedal "core.drive.overdrive" (Overdrive), on the pedal host with `drive::OverdriveCircuit`.
/// prepare: control thread; process and reset: the thread that runs the graph.
class Overdrive {
public:
    static constexpr std::string_view tags[] = {"overdrive", "drive", "mid", "boost"};
    static constexpr std::string_view voices[] = {"Warm", "Clear"};
    static ModuleInfo const info;

    struct Params {  // declaration order is parameter order
        FloatParam drive{drive::knobOptions("drive", "Drive")};
        FloatParam tone{drive::knobOptions("tone", "Tone")};
        FloatParam level{drive::levelOptions()};
        ChoiceParam voice{{.id = "voice", .name = "Voice", .choices = voices}};
    };
    Params params;

    void prepare(ProcessSpec const& spec);
    void reset() noexcept;
    void process(ProcessContext& context) noexcept;
    std::uint64_t latencySamples() const noexcept { return host.latencySamples(); }

    drive::PedalHost<drive::OverdriveCircuit> const& pedal() const noexcept { return host; }

private:
    /// The voice switch, read unsmoothed: any value that rounds to 1 is Clear.
    bool isClear() const noexcept { return std::lround(params.voice.get()) == 1; }

    drive::PedalHost<drive::OverdriveCircuit> host;
};

}  // namespace kv::modules
