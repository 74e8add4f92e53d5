#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

/// Where the app's window was, in screen points, kept under the setting "window" as
/// "fs 10 20 960 600" (full screen) or "-5 40 1200 800".
struct WindowPlace {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool fullScreen = false;

    std::string toString() const;
    /// None unless the text holds an optional "fs" and four integers, the size above 0;
    /// characters after a number in its word are ignored ("3px" is 3).
    static std::optional<WindowPlace> parse(std::string_view text);

    bool operator==(WindowPlace const&) const = default;
};

}  // namespace kv::app
