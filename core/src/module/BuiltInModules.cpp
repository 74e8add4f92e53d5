#include "kv/module/BuiltInModules.h"

namespace kv::detail {

std::vector<ModuleFactory>& builtInFactories() {
    // Function-local, so that registrations from any translation unit's static
    // initialisers find it constructed.
    static std::vector<ModuleFactory> factories;
    return factories;
}

}  // namespace kv::detail
