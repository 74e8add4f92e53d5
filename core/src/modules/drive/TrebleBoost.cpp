/*
 * Holds the treble booster's module record, one channel in and one out, and registers the class as
 * a built-in. Unlike the signal code it has no state that changes: the record is constant, and its
 * id is what names the module to the host.
 */
#include "kv/modules/drive/TrebleBoost.h"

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

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::TrebleBoost)
