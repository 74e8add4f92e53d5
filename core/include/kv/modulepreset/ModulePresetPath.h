#pragma once

#include <string>
#include <string_view>

/// The names module presets live under: module ids, their library paths
/// ("presets/modules/<module id>/[<folder>/]<name>.kvmodule", one folder level at most)
/// and the folders between. Texts only, nothing touches the disk; any thread (the library
/// scan runs them on the worker pool).
namespace kv::modulepreset {

/// 1 to 128 bytes of lowercase ASCII letters, digits, "-", "." and "_", beginning and
/// ending with a letter or digit, without "..".
bool isModuleId(std::string_view text) noexcept;

/// Whether a library-relative path is a well-formed module preset path: safe as an asset
/// path, a module id's folder, at most one folder that `folderProblem` accepts, and a
/// file name that is not hidden with a stem of at least one byte.
bool isModulePresetPath(std::string_view path);

/// Why `folder` can't hold module presets ("'a/b' can't be a folder for module
/// presets"), or the empty text when it can: empty, or one name that the preset
/// library's folder rule accepts.
std::string folderProblem(std::string_view folder);

/// The folder between the module's folder and the file name of a module preset path;
/// empty when the file lies directly in the module's folder or the path is no module
/// preset path.
std::string folderOf(std::string_view path);

}  // namespace kv::modulepreset
