#pragma once

#include <filesystem>

#include "kv/feed/Transport.h"

namespace kv::feed {

/// A transport that serves the files of a local feed folder in place of a server, so a
/// feed can be refreshed and downloaded from before it is published: the path of each
/// https address (any host; query and fragment dropped, %XX escapes decoded) names a
/// file in `folder`. Paths that could leave the folder, or that hold a control byte, are
/// refused as missing files. It only reads, so it may be called from several threads.
[[nodiscard]] Transport folderTransport(std::filesystem::path folder);

}  // namespace kv::feed
