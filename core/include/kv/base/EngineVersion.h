#pragma once

#include <string_view>

namespace kv {

struct EngineVersion {
    int major = 0, minor = 0, patch = 0;
};

constexpr EngineVersion engineVersion() noexcept { return {1, 0, 0}; }
/// Written into index files, the about box, diagnostics and the engine's hello message.
constexpr std::string_view engineVersionString() noexcept { return "1.0.0"; }

}  // namespace kv
