/*
 * Answers a dialog request without showing anything: show asks savePlace for a path only when the
 * kind is save, and passes the result, possibly none, to the completion through post.
 */
#include "FilePanels.h"

#include <system_error>
#include <utility>

namespace kv::pageserver {

FilePanels::FilePanels(std::filesystem::path savedFolder) : folder(std::move(savedFolder)) {}

std::optional<std::filesystem::path> FilePanels::savePlace(std::string const& fileName,
                                                           std::vector<std::string> const& extensions) const {
    // A proposal that names a folder would let the page choose where the server writes.
    std::filesystem::path const name(fileName.empty() ? std::string("Untitled") : fileName);
    // "a/b" and "/b" have a parent path, but "." and ".." have none and need their own test.
    if (name.has_parent_path() || name == "." || name == "..") return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::nullopt;
    return platform::withExtension(folder / name, extensions);
}

void FilePanels::show(platform::FileDialog const& dialog, platform::PostFunction const& post,
                      platform::DialogCompletion completion) const {
    std::optional<std::filesystem::path> chosen;
    if (dialog.kind == platform::FileDialog::Kind::save) chosen = savePlace(dialog.fileName, dialog.extensions);
    // The task may run after show has returned, so it owns both the completion and the path.
    post([completion = std::move(completion), chosen = std::move(chosen)] { completion(chosen); });
}

}  // namespace kv::pageserver
