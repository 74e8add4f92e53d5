#include "kv/modules/drive/TrebleBoost.h"

#include <cmath>

#include "kv/module/BuiltInModules.h"

namespace kv::modules {

ModuleInfo const TrebleBoost::info{.id = "core.drive.treble-boost",
                                   .name = "Treble Boost",
                                   .category = "drive",
                                   .tags = tags,
                                   .description =
                                       "One germanium transistor fed only the top of the guitar: a cutting "
                                       "boost that pushes an amp's upper middle.",
                                   .inputChannels = 1,
                                   .outputChannels = 1,
                                   .face = "faces/treble-boost.gear.json",
                                   .listed = true};

void TrebleBoost::prepare(ProcessSpec const& spec) {
    host.prepare(spec.sampleRate, spec.maxBlockFrames);
    // A fresh pedal rests at the values it was given, not at middle knobs and the first voice.
    reset();
}

void TrebleBoost::reset() noexcept {
    host.reset({params.boost.get() / 10.0, params.tone.get() / 10.0});
}

void TrebleBoost::process(ProcessContext& context) noexcept {
    host.process(context, [this](std::uint64_t frames) noexcept {
        drive::SubBlock<drive::TrebleBoostCircuit::Knobs> settings;
        settings.knobs = {params.boost.ramp.advance(frames) / 10.0, params.tone.ramp.advance(frames) / 10.0};
        settings.levelDb = params.level.ramp.advance(frames);
        return settings;
    });
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::TrebleBoost)
