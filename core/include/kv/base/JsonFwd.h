#pragma once

// Forward declarations for headers that only pass JSON values by reference; the
// sources that touch their content include kv/base/Json.h.
#include <nlohmann/json_fwd.hpp>

namespace kv {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace kv
