#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kv/pack/Scan.h"

namespace kv::detail {
struct FileCalls;
}

/// The scan cache: the last Scan of the packs folder, kept in the hidden file .scan.json
/// inside it with the folder's fingerprint and the engine version it was made for, so
/// that a start or reload with nothing changed costs one fingerprint and one file read
/// instead of reading every pack. Control thread only; no locks. Two processes writing at
/// once may leave a damaged file, which the next reader refuses and writes anew.
namespace kv::pack {

/// The packs folder joined with ".scan.json"; an empty path for an empty path.
std::filesystem::path scanCacheFile(std::filesystem::path const& packsFolder);

/// The scan of the packs folder: the remembered one when the cache was written by this
/// engine version for exactly this fingerprint and passes every reader, else a fresh
/// scan, which then replaces the cache (or removes it when the folder has no visible
/// subfolder). The caller cannot tell the two apart. Never fails and reports nothing:
/// cache trouble only costs time. An empty path, or one that is not a folder, gives an
/// empty Scan and touches no file. `fingerprint` is what the caller took just before.
Scan rememberedScan(std::filesystem::path const& packsFolder, std::string_view fingerprint);

/// The largest cache file that is read.
inline constexpr std::size_t maxScanCacheBytes = 64 * 1024 * 1024;

namespace detail {

/// The scan a cache text holds for this packs folder and fingerprint, or nothing when the
/// cache does not hold (not JSON, another format, engine or fingerprint, an entry that
/// the pack readers refuse, a folder that is not one visible name listed in "folders").
std::optional<Scan> scanFromCacheText(std::string_view text, std::filesystem::path const& packsFolder,
                                      std::string_view fingerprint);

/// The compact cache text of a scan of a packs folder (keys in byte order, texts not
/// escaped, folders as their names); nothing when a text in it is not UTF-8 and so
/// cannot be written as JSON.
std::optional<std::string> cacheText(std::string_view fingerprint, Scan const& scan);

/// rememberedScan writing through the given file calls, so tests can make the write fail.
Scan rememberedScan(std::filesystem::path const& packsFolder, std::string_view fingerprint,
                    kv::detail::FileCalls const& calls);

}  // namespace detail
}  // namespace kv::pack
