#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kv/update/Appcast.h"

/// Checking that an update was signed by whoever holds Korvel's update key. Any thread.
namespace kv::update {

/// Whether `signature` (base64 of 64 bytes) is a valid Ed25519 signature of `bytes` under
/// `publicKey` (base64 of the raw 32-byte key), checked by OpenSSL. False for anything
/// malformed, an empty key included.
[[nodiscard]] bool isSignedBy(std::span<std::byte const> bytes, std::string_view signature,
                              std::string_view publicKey);

/// What Korvel's update key signs for one release file: the version it is offered as,
/// the file's SHA-256 (64 lower-case hexadecimal digits) and the channel it is published
/// for ("stable" or "beta"), one per line after a fixed first line. Signing the version
/// with the bytes keeps a genuinely signed old release from being offered, downloaded and
/// installed as a newer one; signing the channel keeps a release published for beta from
/// being relabelled stable.
[[nodiscard]] std::string releaseStatement(std::string_view version, std::string_view sha256,
                                           Channel channel);

/// The statement releases were signed with before the channel was: the version and the
/// SHA-256 alone.
[[nodiscard]] std::string releaseStatementWithoutChannel(std::string_view version, std::string_view sha256);

/// The channel a version gives by itself: beta for a pre-release ("2.0.0-rc.1"), else
/// stable.
[[nodiscard]] Channel channelOfVersion(std::string_view version);

/// Whether `signature` signs the release `version` with the file `sha256` for `channel`
/// under `publicKey`: releaseStatement(version, sha256, channel), or the statement
/// without a channel when `channel` is the version's own (channelOfVersion), so that a
/// release signed before channels were cannot be moved into another channel either.
[[nodiscard]] bool isReleaseSignedBy(std::string_view version, std::string_view sha256, Channel channel,
                                     std::string_view signature, std::string_view publicKey);

}  // namespace kv::update
