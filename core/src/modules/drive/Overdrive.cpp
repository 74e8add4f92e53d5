#include "kv/modules/drive/Overdrive.h"

#include <cmath>

#include "kv/module/BuiltInModules.h"

namespace kv::modules {

ModuleInfo const Overdrive::info{
    .id = "core.drive.overdrive",
    .name = "Overdrive",
    .category = "drive",
    .tags = tags,
    .description =
        "A warm, mid-forward overdrive: diodes in an op-amp loop, lows left clean. Pushes an amp or drives "
        "on its own. Its clear voice keeps the full range and some of the clean signal.",
    .inputChannels = 1,
    .outputChannels = 1,
    .face = "faces/overdrive.gear.json",
    .listed = false};

void Overdrive::prepare(ProcessSpec const& spec) {
    host.prepare(spec.sampleRate, spec.maxBlockFrames);
    // A fresh pedal rests at the values it was given, not at middle knobs and the first voice.
    reset();
}

void Overdrive::reset() noexcept {
    host.circuit.chooseVoice(isClear());
    host.reset({params.drive.get() / 10.0, params.tone.get() / 10.0});
}

void Overdrive::process(ProcessContext& context) noexcept {
    host.process(context, [this](std::uint64_t frames) noexcept {
        host.circuit.chooseVoice(isClear());
        drive::SubBlock<drive::OverdriveCircuit::Knobs> settings;
        settings.knobs = {params.drive.ramp.advance(frames) / 10.0, params.tone.ramp.advance(frames) / 10.0};
        settings.levelDb = params.level.ramp.advance(frames);
        return settings;
    });
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Overdrive)
