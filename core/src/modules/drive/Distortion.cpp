#include "kv/modules/drive/Distortion.h"

#include <cmath>

#include "kv/module/BuiltInModules.h"

namespace kv::modules {

ModuleInfo const Distortion::info{.id = "core.drive.distortion",
                                  .name = "Distortion",
                                  .category = "drive",
                                  .tags = tags,
                                  .description =
                                      "A hard-clipping distortion: an op-amp turned up until it runs out of "
                                      "speed, into two diodes to ground.",
                                  .inputChannels = 1,
                                  .outputChannels = 1,
                                  .face = "faces/distortion.gear.json",
                                  .listed = false};

void Distortion::prepare(ProcessSpec const& spec) {
    host.prepare(spec.sampleRate, spec.maxBlockFrames);
    // A fresh pedal rests at the values it was given, not at middle knobs and the first voice.
    reset();
}

void Distortion::reset() noexcept {
    host.reset({params.drive.get() / 10.0, params.tone.get() / 10.0});
}

void Distortion::process(ProcessContext& context) noexcept {
    host.process(context, [this](std::uint64_t frames) noexcept {
        drive::SubBlock<drive::DistortionCircuit::Knobs> settings;
        settings.knobs = {params.drive.ramp.advance(frames) / 10.0, params.tone.ramp.advance(frames) / 10.0};
        settings.levelDb = params.level.ramp.advance(frames);
        return settings;
    });
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Distortion)
