#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kv/base/Json.h"

// What the module preset library's scan, lookup and move share.
namespace kv::modulepreset::detail {

/// The most a module preset file may hold: 256 KiB; a larger file is never opened
/// (kv::readJsonFile).
inline constexpr std::uint64_t maxFileBytes = 262144;

/// The module id a module preset path files its preset under: the segment after
/// "presets/modules/". Only for paths isModulePresetPath accepts.
std::string_view moduleFolderOf(std::string_view path) noexcept;

}  // namespace kv::modulepreset::detail
