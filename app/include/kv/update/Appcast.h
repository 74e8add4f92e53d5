#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The appcast: the update server's JSON list of releases, each with notes and one
/// download per platform. Reading and checking it, the two channels, choosing the release
/// to offer, and how a downloaded file is installed. Pure functions; any thread.
namespace kv::update {

/// Stable offers plain releases marked stable only; beta offers every release.
enum class Channel { stable = 0, beta = 1 };

/// "beta" for Channel::beta, "stable" for anything else.
[[nodiscard]] std::string channelName(Channel channel);
/// Channel::beta for exactly "beta", Channel::stable for exactly "stable"; none otherwise.
[[nodiscard]] std::optional<Channel> channelFromName(std::string_view name);

/// One file of a release.
struct Download {
    std::string url;         ///< absolute https address, resolved against the appcast's address
    std::uint64_t size = 0;  ///< 1 to 2147483648 bytes
    std::string sha256;      ///< 64 lower-case hexadecimal digits
    /// The Ed25519 signature (base64) of releaseStatement: the release's version with the
    /// file's SHA-256, as the appcast gives it; empty when it gives none (such a download
    /// is refused when it arrives).
    std::string signature;
};

struct Release {
    std::string version;  ///< as written ("v" kept)
    Channel channel = Channel::stable;
    std::string date;                           ///< shown, never interpreted
    std::string notes;                          ///< Markdown
    std::string page;                           ///< a usable https address, or empty
    std::map<std::string, Download> downloads;  ///< by platform key; never empty when read
};

struct Appcast {
    std::vector<Release> releases;      ///< in appcast order, at most 1000
    std::vector<std::string> problems;  ///< one per skipped entry, and the cut-off
};

/// The most releases one appcast may give.
inline constexpr std::size_t maxReleases = 1000;
/// The largest download an appcast may list, in bytes.
inline constexpr std::uint64_t maxDownloadBytes = 2147483648ULL;

/// The platform key of this build: "linux".
[[nodiscard]] std::string currentPlatform();

/// The appcast in `text`, fetched from `base` (relative download addresses are read
/// against it). None, with the reason in `error`, when the text is not a JSON object, has
/// no usable "format" or "releases", or is of a newer format; a bad release is skipped
/// with its reason in `problems`. Never throws for what the text holds.
[[nodiscard]] std::optional<Appcast> readAppcast(std::string_view text, std::string_view base,
                                                 std::string& error);

/// The release to offer: the newest that is newer than `currentVersion`, has a download
/// for `platform` and belongs to `channel` (stable: no pre-release, not marked beta);
/// among equal versions the first listed. None when there is none.
[[nodiscard]] std::optional<Release> newestFor(Appcast const& appcast, std::string_view currentVersion,
                                               Channel channel, std::string_view platform);

/// How a downloaded file is installed, by platform and file name (any letter case):
/// "replace" for a ".zip" on "macos" or "linux" (the install folder is swapped for the
/// one in the archive), "installer" for a ".exe" or ".msi" on "windows", else "manual".
[[nodiscard]] std::string installKind(std::string_view platform, std::string_view fileName);

}  // namespace kv::update
