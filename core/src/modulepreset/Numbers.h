#pragma once

#include <cmath>
#include <cstdint>

#include "kv/base/Json.h"
#include "kv/base/ShortestFloat.h"

// How module presets turn parameter numbers into JSON, shared by capturing and settling.
namespace kv::modulepreset::detail {

using kv::shortestDouble;

/// Whole numbers below 1e15 in magnitude (exact in a double, short in text) as JSON
/// integers, so a file says 3 and not 3.0; everything else as a double.
inline bool isSmallWhole(double value) noexcept {
    return std::fabs(value) < 1e15 && std::trunc(value) == value;
}

inline json storedNumber(double value) {
    if (isSmallWhole(value)) return json(static_cast<std::int64_t>(value));
    return json(value);
}

}  // namespace kv::modulepreset::detail
