#include "kv/modules/drive/CleanBoost.h"

#include <cmath>

#include "kv/module/BuiltInModules.h"

namespace kv::modules {

ModuleInfo const CleanBoost::info{
    .id = "core.drive.boost",
    .name = "Clean Boost",
    .category = "drive",
    .tags = tags,
    .description =
        "One transistor of clean gain that rounds off when a hot pickup digs in, with a gentle treble shelf.",
    .inputChannels = 1,
    .outputChannels = 1,
    .face = "faces/clean-boost.gear.json",
    .listed = false};

void CleanBoost::prepare(ProcessSpec const& spec) {
    host.prepare(spec.sampleRate, spec.maxBlockFrames);
    // A fresh pedal rests at the values it was given, not at middle knobs and the first voice.
    reset();
}

void CleanBoost::reset() noexcept {
    host.reset({params.boost.get() / 10.0, params.tone.get() / 10.0});
}

void CleanBoost::process(ProcessContext& context) noexcept {
    host.process(context, [this](std::uint64_t frames) noexcept {
        drive::SubBlock<drive::CleanBoostCircuit::Knobs> settings;
        settings.knobs = {params.boost.ramp.advance(frames) / 10.0, params.tone.ramp.advance(frames) / 10.0};
        settings.levelDb = params.level.ramp.advance(frames);
        return settings;
    });
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::CleanBoost)
