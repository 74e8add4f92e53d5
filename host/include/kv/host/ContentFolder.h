#pragma once

#include <filesystem>

/// Where the factory content (presets, cabinets, samples that ship with Korvel) lies.
/// Any thread; reads the file system only.
namespace kv::host {

/// The system-wide content folder of an install managed by the system.
inline constexpr char const* systemContentFolder = "/usr/share/korvel/content";

/// The factory content folder for the file holding the running code (`module`: the
/// program or the plug-in's shared object). The candidates, in order: the install
/// prefix's share/korvel/content (the module's parent's parent; for a plug-in in
/// <prefix>/lib/clap or lib64/clap, that folder's parent), "content" beside the
/// module, then `systemWide`. The first is taken unless it is not a folder and the
/// second is; whatever that gives is kept unless it is not a folder and `systemWide` is.
/// A module reached through symbolic links counts where the links lead.
/// When none is a folder the first candidate stays, so lookups under it simply find
/// nothing. File-system errors count as a missing folder.
std::filesystem::path contentFolderFor(std::filesystem::path const& module,
                                       std::filesystem::path const& systemWide = systemContentFolder);

}  // namespace kv::host
