// The saved state blob a host hands back from its project file: header, CBOR screening,
// decoding and the preset reading behind it, with and without trailing bytes allowed.

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/preset/StateBlob.h"
#include "kv/registry/ModuleRegistry.h"

#include <cstdlib>

KV_FUZZ_TARGET(state) {
    static kv::ModuleRegistry const registry;
    std::span<std::uint8_t const> const blob(data, size);
    for (kv::preset::Trailing trailing : {kv::preset::Trailing::refuse, kv::preset::Trailing::allow}) {
        kv::preset::ReadResult const result =
            kv::preset::decodeState(blob, registry, kv::preset::builtInMigrations(), trailing);
        if (result.read.has_value() == !result.error.empty()) std::abort();
        // What decodes must encode again.
        if (result) (void)kv::preset::encodeState(result.read->document, registry);
    }
    return 0;
}
