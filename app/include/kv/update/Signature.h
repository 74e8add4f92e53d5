#pragma once

#include <cstddef>
#include <span>
#include <string_view>

/// Checking that an update was signed by whoever holds Korvel's update key. Any thread.
namespace kv::update {

/// Whether `signature` (base64 of 64 bytes) is a valid Ed25519 signature of `bytes` under
/// `publicKey` (base64 of the raw 32-byte key), checked by OpenSSL. False for anything
/// malformed, an empty key included.
[[nodiscard]] bool isSignedBy(std::span<std::byte const> bytes, std::string_view signature,
                              std::string_view publicKey);

}  // namespace kv::update
