/*
 * Computes SHA-256 with OpenSSL's digest interface. A Sha256 object takes data in any number of
 * add() calls and gives the digest once through finish(); sha256Hex() does all of this for a
 * single block. Every OpenSSL failure ends in an exception, so a wrong digest is not passed off as
 * a result.
 */
#include "kv/feed/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kv::feed {
namespace {

[[noreturn]] void hashFailed() {
    throw std::runtime_error("the SHA-256 could not be computed");
}

}  // namespace

void Sha256::FreeContext::operator()(evp_md_ctx_st* context) const noexcept {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context(EVP_MD_CTX_new()) {
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) hashFailed();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(std::span<std::byte const> bytes) {
    if (bytes.empty()) return;
    // A moved-from object has no context left, so adding data to it or finishing it throws.
    if (!context || EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) hashFailed();
}

// Ends the computation: OpenSSL takes no more data in this context afterwards.
std::array<std::byte, 32> Sha256::finish() {
    std::array<std::byte, 32> digest{};
    unsigned int length = 0;
    if (!context ||
        EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
        length != digest.size())
        hashFailed();
    return digest;
}

std::string sha256Hex(std::span<std::byte const> bytes) {
    Sha256 hash;
    hash.add(bytes);
    std::array<std::byte, 32> const digest = hash.finish();
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (std::byte const b : digest) {
        auto const value = std::to_integer<unsigned>(b);
        // High half first: the byte 175 has the halves 10 and 15 and becomes "af".
        hex.push_back(digits[value >> 4]);
        hex.push_back(digits[value & 15]);
    }
    return hex;
}

}  // namespace kv::feed
