#pragma once

#include "kv/assets/Asset.h"
#include "kv/base/ProcessSpec.h"

#include <cstdint>

namespace kv {

/// What a module's static `load` gets to build what it plays from one slot's asset.
/// Everything is borrowed for the call only: `load` keeps no pointer into it.
template <typename Params>
struct AssetContext {
    std::uint64_t slot = 0;
    Asset const* asset = nullptr;       ///< null when the slot is empty
    ProcessSpec const* spec = nullptr;  ///< the instance's last prepared spec
    Params const* params = nullptr;     ///< the module's parameters; load may read their values
};

}  // namespace kv
