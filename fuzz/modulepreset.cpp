// Module preset files, as packs and other users hand them over: reading, writing back,
// settling onto the installed modules and capturing from a node never throw, and a file
// written from a preset reads back as the same preset.

#include "FuzzTarget.h"
#include "kv/modulepreset/ModulePreset.h"

#include <cstdlib>

#include "FuzzInput.h"
#include "kv/base/JsonParse.h"
#include "kv/base/Json.h"
#include "kv/modulepreset/ModulePresetPath.h"
#include "kv/modulepreset/Settle.h"
#include "kv/registry/ModuleRegistry.h"

namespace {

void settleOrAbort(kv::modulepreset::ModulePreset const& preset, kv::ModuleRegistry const& registry) {
    kv::modulepreset::SettleResult const result =
        kv::modulepreset::settle(preset, registry, kv::preset::builtInMigrations());
    if (result.settled.has_value() == !result.error.empty()) std::abort();  // exactly one of the two
}

}  // namespace

KV_FUZZ_TARGET(modulepreset) {
    static kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    kv::json const document = kv::parseJsonOrDiscarded(kv::fuzz::textOf(data, size));
    if (document.is_discarded()) return 0;

    // The same JSON as a rig node, as a captured module's settings come in.
    (void)kv::modulepreset::capture(document, registry, "Captured", "");

    kv::modulepreset::ReadResult const result = kv::modulepreset::read(document);
    if (result.preset.has_value() == !result.error.empty()) std::abort();
    if (!result) return 0;
    kv::modulepreset::ModulePreset const& preset = *result.preset;

    kv::modulepreset::ReadResult const again = kv::modulepreset::read(kv::modulepreset::toJson(preset));
    if (!again || *again.preset != preset) std::abort();

    // The preset's own module, then the same settings on a built-in module picked by the
    // input, so that clamping and rounding meet every kind of parameter.
    settleOrAbort(preset, registry);
    auto const factories = registry.factories();
    if (!factories.empty()) {
        kv::modulepreset::ModulePreset onto = preset;
        onto.module = std::string(factories[size % factories.size()].info.id);
        settleOrAbort(onto, registry);
    }

    // Names reach the path rules as folders and file names.
    (void)kv::modulepreset::folderProblem(preset.name);
    (void)kv::modulepreset::folderOf(preset.description);
    (void)kv::modulepreset::isModulePresetPath(preset.description);
    return 0;
}
