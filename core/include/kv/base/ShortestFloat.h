#pragma once

#include <charconv>
#include <system_error>

namespace kv {

/// A 32-bit value as the double its shortest decimal text reads as, so that the float
/// nearest 0.1 is stored and shown as 0.1 rather than 0.10000000149011612. Infinities,
/// NaN and any text that does not read back are widened unchanged.
inline double shortestDouble(float value) noexcept {
    char text[32];
    auto const written = std::to_chars(text, text + sizeof text, value);
    if (written.ec != std::errc()) return static_cast<double>(value);
    double widened = 0.0;
    auto const read = std::from_chars(text, written.ptr, widened);
    if (read.ec != std::errc() || read.ptr != written.ptr) return static_cast<double>(value);
    return widened;
}

}  // namespace kv
