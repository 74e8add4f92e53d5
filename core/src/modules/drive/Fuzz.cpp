/*
 * Describes a fuzz pedal with one input and one output to the host and registers it as a built-in
 * module. No audio is handled here: the record carries the id, category, face and description, and
 * the macro ties it to the class.
 */
#include "kv/modules/drive/Fuzz.h"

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

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Fuzz)
