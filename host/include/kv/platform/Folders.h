#pragma once

#include <filesystem>

/// The standard folders and the running program's own files. Each answers an empty path
/// when the system names none. The folders follow the XDG variables as they are at the
/// call; any thread (currentApplication: main thread).
namespace kv::platform {

/// $XDG_DATA_HOME, else ~/.local/share: callers join "Korvel" to it.
std::filesystem::path userDataRoot();
/// $XDG_CONFIG_HOME, else ~/.config: the settings file and the Updates folder.
std::filesystem::path applicationSupport();
/// The XDG music folder (user-dirs.dirs), else the home folder.
std::filesystem::path userMusic();
/// The XDG documents folder (user-dirs.dirs), else the home folder.
std::filesystem::path userDocuments();
/// The file holding this code: the program, or the plug-in's shared object.
std::filesystem::path currentModule();
/// The running program's install root: the folder above bin/ for a program in a bin
/// folder, else the program's own folder.
std::filesystem::path currentApplication();
/// The running process's executable (/proc/self/exe): the app, or the plug-in's host.
std::filesystem::path hostApplication();

}  // namespace kv::platform
