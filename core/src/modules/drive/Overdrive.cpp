/*
 * Gives the overdrive pedal its entry, a mono effect in the drive category, and registers the
 * module type. It is data and registration only; no signal passes through this code.
 */
#include "kv/modules/drive/Overdrive.h"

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

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Overdrive)
