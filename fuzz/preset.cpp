// Preset documents: reading (checks, migrations, every rig node) and summarising, as the
// libraries, bundles and the content feed run them on files from anywhere.

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/JsonParse.h"
#include "kv/base/Json.h"
#include "kv/preset/Preset.h"
#include "kv/registry/ModuleRegistry.h"

#include <cstdlib>

KV_FUZZ_TARGET(preset) {
    static kv::ModuleRegistry const registry;
    kv::json document = kv::parseJsonOrDiscarded(kv::fuzz::textOf(data, size));
    if (document.is_discarded()) return 0;
    (void)kv::preset::summarize(document);
    kv::preset::ReadResult const result = kv::preset::read(document, registry, kv::preset::builtInMigrations());
    if (result.read.has_value() == !result.error.empty()) std::abort();  // exactly one of the two
    if (result) (void)kv::preset::make(result.read->kind, result.read->meta, result.read->document, registry, {});
    return 0;
}
