#pragma once

#include <filesystem>
#include <string>

namespace kv::test {

/// A certificate and its private key, both PEM text, that a TLS LoopbackServer presents.
struct ServerIdentity {
    std::string certificatePem;
    std::string keyPem;
};

/// A certificate authority made for one test (P-256 keys, valid from a day ago for two
/// days) and a server certificate it signed for 127.0.0.1 and "localhost". Two objects
/// share nothing, so a second authority's server is one the first does not trust.
class TestCertificates {
public:
    TestCertificates();  ///< throws std::runtime_error when OpenSSL fails

    /// The authority's certificate, as a client's trust file holds it.
    std::string const& authorityPem() const { return authority; }
    /// The server certificate and key that the authority signed.
    ServerIdentity const& server() const { return serverIdentity; }
    /// A server certificate the same authority signed for "other.example" only: trusted,
    /// but not for the loopback address a test reaches it at.
    ServerIdentity const& otherHost() const { return otherHostIdentity; }
    /// Writes the authority's certificate to `file` (making its folder); gives `file`.
    std::filesystem::path writeAuthority(std::filesystem::path const& file) const;

private:
    std::string authority;
    ServerIdentity serverIdentity;
    ServerIdentity otherHostIdentity;
};

}  // namespace kv::test
