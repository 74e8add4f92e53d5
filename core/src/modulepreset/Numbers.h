#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "kv/base/Json.h"

// How module presets turn parameter numbers into JSON, shared by capturing and settling.
namespace kv::modulepreset::detail {

/// A 32-bit parameter bound or default as the double its shortest decimal text reads as,
/// so that the float nearest 0.1 becomes exactly 0.1 rather than 0.100000001490116...
/// Should the text not read back, the float is widened unchanged.
inline double shortestDouble(float value) noexcept {
    char text[32];
    auto const written = std::to_chars(text, text + sizeof text, value);
    if (written.ec != std::errc()) return static_cast<double>(value);
    double widened = 0.0;
    auto const read = std::from_chars(text, written.ptr, widened);
    if (read.ec != std::errc() || read.ptr != written.ptr) return static_cast<double>(value);
    return widened;
}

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
