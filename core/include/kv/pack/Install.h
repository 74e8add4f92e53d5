#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/pack/Pack.h"

namespace kv::detail {
struct FileCalls;
}

/// Installing a pack archive (a ".kvpack" or ".zip" file, or a pack downloaded from the
/// feed) into the packs folder. Everything the archive says is checked from its directory
/// and its pack.json before a byte is written; the files are then unpacked into a hidden
/// staging folder beside the packs, read back as a pack, and moved into place in one
/// rename, replacing an older copy of the same pack. Runs on its caller's thread; installs
/// into one packs folder, from any thread or process, take turns through a lock file in
/// it (".install.lock"), and each stages in a folder of its own.
namespace kv::pack {

struct InstallOptions {
    /// Whether a pack whose pack.json names native libraries may be installed. The install
    /// records no consent itself: whoever asked the user keeps the answer.
    bool allowNative = false;
};

struct Installed {
    std::string error;  ///< empty on success
    /// On success the installed pack's header as read back from its folder; when native
    /// code was refused, the header read from the archive; otherwise empty.
    Info info;
    std::filesystem::path folder;  ///< on success the packs folder joined with the pack's id
    /// Set only when the pack holds native code and it was not allowed, by the header in
    /// the archive or by the one as unpacked; `error` then holds nativeWarning and nothing
    /// stays written, so the caller can ask and try again.
    bool nativeRefused = false;
};

/// The most files an archive may hold, after leaving out folders and hidden files.
inline constexpr std::size_t maxInstallFiles = 10000;
/// The most bytes one file may unpack to, and all of them together, as the directory lists them.
inline constexpr std::uint64_t maxInstallFileBytes = 1073741824;
inline constexpr std::uint64_t maxInstallBytes = 4294967296;

/// Installs the pack in `archive` (only read during the call) into `packsFolder`, which is
/// made when missing. The archive holds the pack's files either at its top, with pack.json
/// among them, or inside one top folder that holds pack.json, which is taken off every
/// name. An archive that lists any name twice, a name with a control byte
/// (kv::hasControlByte) or two names of one folder that differ only in case
/// (kv::caseOnlyClash) is refused. Folder entries, names under "__MACOSX/" and names
/// with a hidden component are left out. Every entry becomes a
/// plain file whatever its attributes say. Throws nothing for bad content: every failure
/// is a message in `error`, and leaves the packs folder as it was (a hidden ".replaced-"
/// folder may stay only when the file system fails twice).
[[nodiscard]] Installed install(std::span<std::byte const> archive, std::filesystem::path const& packsFolder,
                                InstallOptions options);

/// The bytes of the file `relative` (a name inside the pack, as its pack.json lists it) as
/// the archive holds them, found the way install finds the pack's files; none when the
/// archive holds no such pack file or it cannot be read.
[[nodiscard]] std::optional<std::vector<std::byte>> archivedFile(std::span<std::byte const> archive,
                                                                 std::string_view relative);

namespace detail {

/// install writing each staged file through the given calls (write, then sync, then
/// close, every result checked), so tests can make any of them fail as a full disk would.
[[nodiscard]] Installed install(std::span<std::byte const> archive, std::filesystem::path const& packsFolder,
                                InstallOptions options, kv::detail::FileCalls const& calls);

}  // namespace detail
}  // namespace kv::pack
