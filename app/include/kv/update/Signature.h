#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

/// Checking that an update was signed by whoever holds Korvel's update key. Any thread.
namespace kv::update {

/// Whether `signature` (base64 of 64 bytes) is a valid Ed25519 signature of `bytes` under
/// `publicKey` (base64 of the raw 32-byte key), checked by OpenSSL. False for anything
/// malformed, an empty key included.
[[nodiscard]] bool isSignedBy(std::span<std::byte const> bytes, std::string_view signature,
                              std::string_view publicKey);

/// What Korvel's update key signs for one release file: the version it is offered as and
/// the file's SHA-256 (64 lower-case hexadecimal digits), one per line after a fixed first
/// line. Signing the version with the bytes is what keeps a genuinely signed old release
/// from being offered, downloaded and installed as a newer one.
[[nodiscard]] std::string releaseStatement(std::string_view version, std::string_view sha256);

/// Whether `signature` signs releaseStatement(version, sha256) under `publicKey`.
[[nodiscard]] bool isReleaseSignedBy(std::string_view version, std::string_view sha256,
                                     std::string_view signature, std::string_view publicKey);

}  // namespace kv::update
