#include "kv/modules/drive/Fuzz.h"

#include <cmath>

#include "kv/module/BuiltInModules.h"

namespace kv::modules {

ModuleInfo const Fuzz::info{.id = "core.drive.fuzz",
                            .name = "Fuzz",
                            .category = "drive",
                            .tags = tags,
                            .description =
                                "Two germanium transistors pushed into thick, lopsided square waves. Bias "
                                "starves the second for a sputtering, gated fuzz.",
                            .inputChannels = 1,
                            .outputChannels = 1,
                            .face = "faces/fuzz.gear.json",
                            .listed = false};

void Fuzz::prepare(ProcessSpec const& spec) {
    host.prepare(spec.sampleRate, spec.maxBlockFrames);
    // A fresh pedal rests at the values it was given, not at middle knobs and the first voice.
    reset();
}

void Fuzz::reset() noexcept {
    host.reset({params.fuzz.get() / 10.0, params.bias.get() / 10.0, params.tone.get() / 10.0});
}

void Fuzz::process(ProcessContext& context) noexcept {
    host.process(context, [this](std::uint64_t frames) noexcept {
        drive::SubBlock<drive::FuzzCircuit::Knobs> settings;
        settings.knobs = {params.fuzz.ramp.advance(frames) / 10.0, params.bias.ramp.advance(frames) / 10.0,
                          params.tone.ramp.advance(frames) / 10.0};
        settings.levelDb = params.level.ramp.advance(frames);
        return settings;
    });
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Fuzz)
