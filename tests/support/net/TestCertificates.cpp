/*
 * Makes a test authority and two server identities signed by it, with new keys for each object,
 * and keeps them as PEM text. One builder makes both kinds of certificate: without an issuer it
 * signs the certificate with its own key as an authority, with one it makes a server certificate.
 * The OpenSSL objects live only during construction, in owning pointers, so that a failed step can
 * throw without leaking them.
 */
#include "TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "TempFolder.h"

namespace kv::test {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void require(bool ok, char const* what) {
    if (!ok) throw std::runtime_error(std::string("making the test certificates failed: ") + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, char const* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells OpenSSL which certificates to read: "hash" is computed from the subject's
    // public key, and "keyid:always" takes the key identifier of the issuer. Both must therefore
    // be in place before these extensions are added.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> const extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy at the end of the list, so the pointer above still frees its own
    // extension.
    require(extension && X509_add_ext(certificate, extension.get(), -1) == 1, value);
}

/// A version 3 certificate for `subjectKey` named `commonName`, signed by `issuerKey`
/// under `issuer`'s name, or self-signed when `issuer` is null.
Certificate newCertificate(EVP_PKEY* subjectKey, char const* commonName, X509* issuer, EVP_PKEY* issuerKey,
                           char const* names = "IP:127.0.0.1,DNS:localhost") {
    Certificate certificate(X509_new());
    require(certificate != nullptr, "certificate");
    X509* const made = certificate.get();
    unsigned char serial[16];
    // Certificates from one authority share their issuer name, so the random serial is what tells
    // them apart.
    require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* const number = BN_bin2bn(serial, sizeof serial, nullptr);
    require(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(made)) != nullptr,
            "serial");
    BN_free(number);
    // The field counts from zero: 2 means version 3, which extensions require.
    require(X509_set_version(made, 2) == 1, "version");
    // Valid from a day (86400 seconds) before now to a day after, so a clock a few hours off still
    // accepts it.
    require(X509_gmtime_adj(X509_getm_notBefore(made), -86400) != nullptr, "start");
    require(X509_gmtime_adj(X509_getm_notAfter(made), 86400) != nullptr, "end");
    X509_NAME* const name = X509_get_subject_name(made);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<unsigned char const*>(commonName), -1, -1, 0) == 1,
            "name");
    // A self-signed certificate names itself as issuer, which is why its subject name is filled in
    // first.
    require(X509_set_issuer_name(made, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    require(X509_set_pubkey(made, subjectKey) == 1, "public key");
    X509* const signer = issuer ? issuer : made;
    addExtension(made, signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        // Clients accept a certificate as a signer of others only with this mark; the server
        // certificates below get the opposite.
        addExtension(made, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(made, signer, NID_authority_key_identifier, "keyid:always");
        addExtension(made, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(made, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(made, signer, NID_ext_key_usage, "serverAuth");
        addExtension(made, signer, NID_subject_alt_name, names);
    }
    // The signature covers everything set above, so signing comes last; any later change would
    // make it invalid. On success the call returns the signature's size, not 1.
    require(X509_sign(made, issuerKey, EVP_sha256()) > 0, "signature");
    return certificate;
}

template <class Write>
std::string pemOf(Write write) {
    std::unique_ptr<BIO, BioFree> const bio(BIO_new(BIO_s_mem()));
    require(bio && write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    long const size = BIO_get_mem_data(bio.get(), &data);
    // The data still belongs to the BIO, so it is copied into the string before the BIO is freed.
    return {data, std::size_t(size)};
}

ServerIdentity identityOf(X509* certificate, EVP_PKEY* key) {
    return {pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); }), pemOf([&](BIO* bio) {
                // Without a cipher or passphrase the private key is written unencrypted, so a
                // server can load it without a prompt.
                return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
            })};
}

}  // namespace

TestCertificates::TestCertificates() {
    // This key signs both server certificates and goes when the constructor ends; only the
    // authority's certificate is kept.
    Key const authorityKey = newKey();
    Certificate const authorityCertificate =
        newCertificate(authorityKey.get(), "Korvel test authority", nullptr, authorityKey.get());
    Key const serverKey = newKey();
    Certificate const serverCertificate =
        newCertificate(serverKey.get(), "127.0.0.1", authorityCertificate.get(), authorityKey.get());
    Key const otherKey = newKey();
    // The same authority signs this one, so its chain is valid and only the name fails to match a
    // connection to 127.0.0.1.
    Certificate const otherCertificate = newCertificate(
        otherKey.get(), "other.example", authorityCertificate.get(), authorityKey.get(), "DNS:other.example");
    otherHostIdentity = identityOf(otherCertificate.get(), otherKey.get());
    authority = pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, authorityCertificate.get()); });
    serverIdentity = identityOf(serverCertificate.get(), serverKey.get());
}

std::filesystem::path TestCertificates::writeAuthority(std::filesystem::path const& file) const {
    // The certificate alone is enough for a client to check both identities.
    writeFile(file, std::string_view(authority));
    return file;
}

}  // namespace kv::test
