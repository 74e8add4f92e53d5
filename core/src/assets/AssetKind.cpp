#include "kv/assets/AssetKind.h"

#include <utility>

namespace kv::detail {

std::vector<AssetKind>& builtInAssetKinds() {
    // Function-local, so that registrations from any translation unit's static
    // initialisers find it constructed.
    static std::vector<AssetKind> kinds;
    return kinds;
}

bool addAssetKind(AssetKind kind) {
    builtInAssetKinds().push_back(std::move(kind));
    return true;
}

}  // namespace kv::detail
