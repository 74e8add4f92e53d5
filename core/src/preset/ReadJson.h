#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kv/base/Json.h"

namespace kv::preset::detail {

/// The most a preset file (or the index) may hold: 16 MiB; more is never opened.
inline constexpr std::uint64_t maxPresetBytes = 16777216;

/// A file of `size` bytes read whole; nothing, with `error` set, when it is larger than
/// maxPresetBytes (it is not opened) or can't be read.
std::optional<std::string> readText(std::filesystem::path const& file, std::uint64_t size, std::string& error);

/// A file of `size` bytes read whole and parsed as strict JSON (no comments); nothing,
/// with `error` set, when it is too large, can't be opened or is not JSON. Never throws
/// for what the file holds.
std::optional<json> readJson(std::filesystem::path const& file, std::uint64_t size, std::string& error);

}  // namespace kv::preset::detail
