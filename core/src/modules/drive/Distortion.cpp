/*
 * Holds the static description of a mono distortion pedal and registers its class as a built-in
 * module, with no signal processing here.
 */
#include "kv/modules/drive/Distortion.h"

#include "kv/module/BuiltInModules.h"

namespace kv::modules {

// Designated initializers must follow the member order of ModuleInfo, and members left out keep
// their defaults.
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

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Distortion)
