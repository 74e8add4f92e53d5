#pragma once

#include <cstdint>
#include <tuple>

#include "kv/base/ProcessSpec.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/drive/PedalHost.h"

namespace kv::modules::drive {

/// The module shell every drive pedal shares: its parameters on a PedalHost<Circuit>.
/// A pedal class derives from it and adds only its static `info` and `tags`; what sets
/// one pedal apart from another is its circuit and its `PedalParams`:
/// - an aggregate whose fields are the parameters in order: the knobs (FloatParam from
///   knobOptions), then `level` (levelOptions), then any switch;
/// - `knobs()`: std::tie of the knob fields in the order of `Circuit::Knobs`, whose
///   positions are the knobs' values divided by 10;
/// - where the pedal has switches, `setSwitches(Circuit&) const noexcept`: hands the
///   circuit the switches' plain (unsmoothed) values, at reset and before every
///   sub-block's knobs.
///
/// prepare: control thread; process and reset: the thread that runs the graph.
template <typename Circuit, typename PedalParams>
class DrivePedal {
public:
    using Params = PedalParams;
    Params params;  // the first member, as the module contract asks

    void prepare(ProcessSpec const& spec) {
        host.prepare(spec.sampleRate, spec.maxBlockFrames);
        // A fresh pedal rests at the values it was given, not at middle knobs and the first voice.
        reset();
    }

    void reset() noexcept {
        setSwitches();
        host.reset(
            std::apply([](auto&... knob) noexcept { return Knobs{(knob.get() / 10.0)...}; }, params.knobs()));
    }

    void process(ProcessContext& context) noexcept {
        host.process(context, [this](std::uint64_t frames) noexcept {
            setSwitches();
            SubBlock<Knobs> settings;
            // Braces evaluate left to right: the knobs' ramps advance in declaration order.
            settings.knobs = std::apply(
                [frames](auto&... knob) noexcept { return Knobs{(knob.ramp.advance(frames) / 10.0)...}; },
                params.knobs());
            settings.levelDb = params.level.ramp.advance(frames);
            return settings;
        });
    }

    std::uint64_t latencySamples() const noexcept { return host.latencySamples(); }
    PedalHost<Circuit> const& pedal() const noexcept { return host; }

private:
    using Knobs = typename Circuit::Knobs;

    void setSwitches() noexcept {
        if constexpr (requires(Params const& p, Circuit& c) { p.setSwitches(c); })
            params.setSwitches(host.circuit);
    }

    PedalHost<Circuit> host;
};

}  // namespace kv::modules::drive
