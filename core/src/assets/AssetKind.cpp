#include "kv/assets/AssetKind.h"

namespace kv::detail {

std::vector<AssetKind>& builtInAssetKinds() {
    // Function-local, so that registrations from any translation unit's static
    // initialisers find it constructed.
    static std::vector<AssetKind> kinds;
    return kinds;
}

}  // namespace kv::detail
