#pragma once

#include "kv/module/ParamSpec.h"

namespace kv::modules {

/// The "mix" knob of a module that blends its own dry and wet signals: 0 to 1, shown in
/// percent, smoothed over 20 ms so that turning it never clicks.
constexpr ParamSpec mixParamSpec(float defaultValue) noexcept {
    return ParamSpec{.id = "mix",
                     .name = "Mix",
                     .defaultValue = defaultValue,
                     .unit = ParamUnit::percent,
                     .smoothingSeconds = 0.02};
}

}  // namespace kv::modules
