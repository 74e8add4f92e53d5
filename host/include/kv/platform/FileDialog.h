#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/// Open and save panels (GTK's native file chooser on Linux), and the extension a saved
/// file's name gets. Main thread, with GTK initialised.
namespace kv::platform {

/// One open or save panel; the panel copies what it needs, so the description may go as
/// soon as showFileDialog returns.
struct FileDialog {
    enum class Kind { open = 0, save = 1 };
    Kind kind = Kind::open;
    std::string title;
    std::filesystem::path folder;         ///< where the panel starts; empty: the system's choice
    std::string fileName;                 ///< proposed name of a save panel; an open panel ignores it
    std::vector<std::string> extensions;  ///< without the dot ("wav"); empty allows every file
};

/// Hands a task to the main thread, to run later.
using PostFunction = std::function<void(std::function<void()>)>;
/// Receives the chosen path, or nothing when the panel was cancelled.
using DialogCompletion = std::function<void(std::optional<std::filesystem::path>)>;

/// `path` when its extension is one of `extensions` in any letter case (or the list is
/// empty); else `path` with "." and the first extension appended ("take.mp3" with (wav)
/// gives "take.mp3.wav").
std::filesystem::path withExtension(std::filesystem::path const& path,
                                    std::vector<std::string> const& extensions);

/// Shows the panel without blocking. The files are filtered by the extensions in lower
/// and in upper case; a save panel's choice goes through withExtension. `completion` runs
/// exactly once, always inside a task handed to `post` and never inside the panel's own
/// handler: with the path, or with nothing when the user cancelled or no panel could be
/// shown (no display).
void showFileDialog(FileDialog const& dialog, PostFunction post, DialogCompletion completion);

/// Posts `task` to the GLib default main context (g_idle_add): it runs on a later pass of
/// the main loop, never inside this call. Any thread.
void postToMain(std::function<void()> task);

}  // namespace kv::platform
