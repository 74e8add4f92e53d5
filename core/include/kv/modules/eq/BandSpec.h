#pragma once

#include <string_view>

#include "kv/module/ParamSpec.h"

namespace kv::modules::eq {

/// A band parameter's spec: the options its bands share, with its own id and label.
constexpr ParamSpec bandSpec(ParamSpec options, std::string_view id, std::string_view name) noexcept {
    options.id = id;
    options.name = name;
    return options;
}

}  // namespace kv::modules::eq
