/*
 * Checks that a release was signed with the holder's Ed25519 key. The signature covers a short
 * text statement naming the version, the SHA-256 of the file and usually the channel, not the file
 * itself. Callers must therefore compare the file's own hash with the one they pass in, or the
 * result says nothing about the bytes they hold.
 */
#include "kv/update/Signature.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

#include "kv/base/Base64.h"
#include "kv/update/Version.h"

namespace kv::update {
namespace {

constexpr std::size_t ed25519KeyBytes = 32;
constexpr std::size_t ed25519SignatureBytes = 64;

struct FreeKey {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct FreeDigest {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

// Key and signature arrive as Base64 text. Text that does not decode, or decodes to a length other
// than 32 and 64 bytes, counts as not signed rather than as an error.
bool isSignedBy(std::span<std::byte const> bytes, std::string_view signature, std::string_view publicKey) {
    std::optional<std::vector<std::byte>> const key = decodeBase64(publicKey);
    std::optional<std::vector<std::byte>> const mark = decodeBase64(signature);
    if (!key || key->size() != ed25519KeyBytes || !mark || mark->size() != ed25519SignatureBytes)
        return false;
    std::unique_ptr<EVP_PKEY, FreeKey> const verifier(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char const*>(key->data()), key->size()));
    std::unique_ptr<EVP_MD_CTX, FreeDigest> const context(EVP_MD_CTX_new());
    if (!verifier || !context) return false;
    // Ed25519 hashes the message itself: no digest is named, and the whole message is
    // checked in one call.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, verifier.get()) != 1) return false;
    // OpenSSL returns 0 for a mismatch and can return negative values for other errors, so only
    // exactly 1 is a pass.
    return EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(mark->data()), mark->size(),
                            reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()) == 1;
}

std::string releaseStatementWithoutChannel(std::string_view version, std::string_view sha256) {
    return std::string("Korvel update\n").append(version).append("\n").append(sha256).append("\n");
}

// The signed bytes are the lines "Korvel update", version, hash and channel name, each ended by a
// newline. A change to a single byte here makes existing signatures fail.
std::string releaseStatement(std::string_view version, std::string_view sha256, Channel channel) {
    return releaseStatementWithoutChannel(version, sha256).append(channelName(channel)).append("\n");
}

Channel channelOfVersion(std::string_view version) {
    return isPrerelease(version) ? Channel::beta : Channel::stable;
}

bool isReleaseSignedBy(std::string_view version, std::string_view sha256, Channel channel,
                       std::string_view signature, std::string_view publicKey) {
    auto const signs = [&](std::string const& statement) {
        return isSignedBy({reinterpret_cast<std::byte const*>(statement.data()), statement.size()}, signature,
                          publicKey);
    };
    if (signs(releaseStatement(version, sha256, channel))) return true;
    // A statement without a channel is accepted only for the channel the version itself implies. A
    // prerelease signed that way thus can't be passed off as stable.
    return channel == channelOfVersion(version) && signs(releaseStatementWithoutChannel(version, sha256));
}

}  // namespace kv::update
