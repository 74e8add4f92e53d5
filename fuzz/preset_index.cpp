// The preset library's index cache, a file in the user's presets folder that anything
// may have written: read as the first rescan reads it, then written and read again.

#include <cstdlib>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/Json.h"
#include "kv/preset/Library.h"

KV_FUZZ_TARGET(preset_index) {
    std::optional<std::vector<kv::preset::Entry>> const entries = kv::preset::readIndex(kv::fuzz::textOf(data, size));
    if (!entries) return 0;
    for (kv::preset::Entry const& entry : *entries) (void)kv::preset::toJson(entry).dump();
    // What was taken from an index is written back unchanged.
    if (kv::preset::readIndex(kv::preset::indexText(*entries)) != entries) std::abort();
    return 0;
}
