#pragma once

#include <string_view>

/// Setlist library paths. Setlists lie directly in the "setlists" folder of the user
/// library, of each pack and of the factory content, so a path names a file there and
/// never a subfolder. Any thread.
namespace kv::setlist {

/// Whether `path` is "setlists/", a file name of at least one byte before ".kvsetlist"
/// (case-sensitive) and nothing more: safe as an asset path and without a further "/".
bool isSetlistPath(std::string_view path) noexcept;

}  // namespace kv::setlist
