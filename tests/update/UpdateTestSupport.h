#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TempFolder.h"
#include "kv/base/Base64.h"
#include "kv/base/Json.h"
#include "kv/feed/Sha256.h"
#include "kv/feed/Transport.h"
#include "kv/update/Install.h"
#include "kv/update/Signature.h"

namespace kv::test {

/// An Ed25519 key pair made for one test, which signs as Korvel's update key would.
class SigningKey {
public:
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> const context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_keygen(context.get(), &made) != 1)
            throw std::runtime_error("could not make an Ed25519 key");
        key.reset(made);
    }

    /// Base64 of the raw public key, as the build setting holds it.
    std::string publicKey() const {
        std::vector<std::byte> raw(32);
        std::size_t size = raw.size();
        if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1)
            throw std::runtime_error("could not read the public key");
        return encodeBase64(raw);
    }

    /// Base64 of the signature of `bytes`.
    std::string sign(std::span<std::byte const> bytes) const {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> const context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::vector<std::byte> signature(64);
        std::size_t size = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()) != 1)
            throw std::runtime_error("could not sign");
        return encodeBase64(signature);
    }
    std::string sign(std::string_view text) const { return sign(bytesOf(text)); }

private:
    struct FreeKey {
        void operator()(EVP_PKEY* pointer) const noexcept { EVP_PKEY_free(pointer); }
    };
    std::unique_ptr<EVP_PKEY, FreeKey> key;
};

/// An appcast "downloads" entry for `body` at `url`, signed by `key` as the release
/// `version` published for `channel`, the version's own when none is given (no signature
/// when `key` is null).
inline json downloadEntry(std::string const& url, std::string_view body, SigningKey const* key,
                          std::string_view version, std::optional<update::Channel> channel = std::nullopt) {
    std::string const sha256 = feed::sha256Hex(bytesOf(body));
    json entry = {{"url", url}, {"size", body.size()}, {"sha256", sha256}};
    if (key != nullptr)
        entry["signature"] = key->sign(
            update::releaseStatement(version, sha256, channel.value_or(update::channelOfVersion(version))));
    return entry;
}

/// An appcast of one release for "linux".
inline std::string appcastOf(std::string const& version, json const& download,
                             std::string const& notes = "notes") {
    json release = {{"version", version}, {"notes", notes}, {"downloads", {{"linux", download}}}};
    return json{{"format", 1}, {"releases", json::array({release})}}.dump();
}

/// A transport that answers from a table of addresses and records what it was asked.
struct TableTransport {
    std::shared_ptr<std::vector<feed::Request>> asked = std::make_shared<std::vector<feed::Request>>();
    std::shared_ptr<std::map<std::string, feed::Response>> answers =
        std::make_shared<std::map<std::string, feed::Response>>();

    void answer(std::string const& url, std::string_view body) {
        (*answers)[url] = feed::Response{byteVector(body), {}};
    }
    void refuse(std::string const& url, std::string error) {
        (*answers)[url] = feed::Response{{}, std::move(error)};
    }

    feed::Transport function() const {
        return [asked = asked, answers = answers](feed::Request const& request) {
            asked->push_back(request);
            auto const found = answers->find(request.url);
            return found == answers->end() ? feed::Response{{}, "the server answered 404"} : found->second;
        };
    }
};

/// A self-contained install folder: bin/korvel (a script writing `record` when it
/// starts, when given), share/korvel/content and the marker.
inline void makeInstallFolder(std::filesystem::path const& root, std::string_view content,
                              std::filesystem::path const& record = {}) {
    writeFile(root / update::installMarker, std::string_view("self-contained\n"));
    writeFile(root / "share/korvel/content/version.txt", content);
    std::string const program =
        record.empty() ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\necho started > '" + record.string() + "'\n";
    writeFile(root / "bin/korvel", program);
    std::filesystem::permissions(root / "bin/korvel", std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::others_read);
}

}  // namespace kv::test
