#pragma once

#include <filesystem>
#include <string_view>

/// Handing files and addresses to the desktop: the trash, the file manager and the web
/// browser. Each answers false on any failure, without a text; callers word their own
/// messages. Main thread.
namespace kv::platform {

/// Moves the file or folder to the user's trash (GIO).
bool moveToTrash(std::filesystem::path const& path);
/// Asks the file manager to show the path selected (the freedesktop FileManager1
/// "ShowItems" call), else opens its parent folder. False when the path does not exist.
bool reveal(std::filesystem::path const& path);
/// Opens an "https://" address with the user's default handler; any other text is
/// refused without asking the system.
bool openUrl(std::string_view address);

}  // namespace kv::platform
