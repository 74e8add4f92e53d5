#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

/// SHA-256 (FIPS 180-4), the hash that identifies every feed download and update archive,
/// computed by OpenSSL's libcrypto.
namespace kv::feed {

/// An incremental SHA-256: add the message in pieces of any size, then finish once. One
/// object per thread; it may be moved, not copied. A failure inside the library (it can
/// only run out of memory) throws std::runtime_error rather than give a wrong digest.
class Sha256 {
public:
    Sha256();  ///< a fresh hash of nothing
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;

    /// Appends `bytes` (also none) to the message.
    void add(std::span<std::byte const> bytes);
    /// The 32-byte digest of everything added. The object is spent afterwards.
    [[nodiscard]] std::array<std::byte, 32> finish();

private:
    struct FreeContext {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, FreeContext> context;
};

/// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256Hex(std::span<std::byte const> bytes);

}  // namespace kv::feed
