/*
 * Supplies the catalogue entry for a mono gain pedal and registers its class as a built-in module;
 * no audio is processed here, only static description.
 */
#include "kv/modules/drive/CleanBoost.h"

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

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::CleanBoost)
