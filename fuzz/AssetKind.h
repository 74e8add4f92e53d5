#pragma once

// Runs an asset kind's decoder the way the asset manager does: through the kind list,
// whose wrapper turns an exception from the decoder into the kind's "damaged" message.

#include <cstdlib>
#include <span>
#include <string_view>

#include "kv/assets/AssetKinds.h"

namespace kv::fuzz {

inline void decodeAsKind(std::string_view kindId, std::span<std::byte const> bytes,
                         DecodeContext const& context) {
    static AssetKinds const kinds = AssetKinds::withBuiltIns();
    AssetKind const* kind = kinds.find(kindId);
    if (kind == nullptr) std::abort();  // the target names a kind that does not exist
    (void)kind->decode(bytes, context);
    if (kind->summarise) (void)kind->summarise(bytes);
}

}  // namespace kv::fuzz
