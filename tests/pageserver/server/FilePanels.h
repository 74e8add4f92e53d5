#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kv/platform/FileDialog.h"

namespace kv::pageserver {

/// The page server's file panels, with nobody to ask and no display: a save panel
/// answers its proposed name in one folder of the server's data (made when missing), as
/// a user who takes the proposal would; an open panel answers nothing, as a cancel does,
/// so that a page names the file it opens. Both answer through `post`, never inside the
/// call, as the real panels do. Main thread.
class FilePanels {
public:
    explicit FilePanels(std::filesystem::path savedFolder);

    /// Where a save panel proposing `fileName` with these extensions answers; nothing
    /// when the folder cannot be made or the name is not a plain file name.
    std::optional<std::filesystem::path> savePlace(std::string const& fileName,
                                                   std::vector<std::string> const& extensions) const;
    /// Shows `dialog` as described above.
    void show(platform::FileDialog const& dialog, platform::PostFunction const& post,
              platform::DialogCompletion completion) const;

private:
    std::filesystem::path folder;
};

}  // namespace kv::pageserver
