// Throw-away TLS material for loopback test servers: a CA and a server certificate for
// 127.0.0.1 / localhost, made at run time and never stored in the repo.
#include "support/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <utility>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// OpenSSL reports failure through its return values; this turns one into an exception, and the
// owning pointers free what was made so far.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test TLS material: ") + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Builds the extension from OpenSSL's text notation. The context gives it the certificate and its
// issuer, which a value such as "hash" needs: it is computed from the certificate's public key, so
// the key must be set before.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext adds a copy at the end, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer the result is a self-signed CA, with one a server certificate carrying
// altNames.
Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
             const std::string& altNames = {}) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero, so 2 means X.509 v3, the version that has extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past lets a peer whose clock is slightly behind accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    // The subject must be filled in by now, as a self-signed certificate copies its own as the
    // issuer.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Writes the certificate when there is one, otherwise the key, without encryption.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "writing PEM");
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closed before the check, which may throw.
    std::fclose(f);
    check(ok, "writing PEM");
}

}  // namespace

TlsFiles::~TlsFiles() {
    // An empty dir marks an object that owns no folder: default-made or moved from.
    if (dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TlsFiles::TlsFiles(TlsFiles&& other) noexcept
    : dir(std::exchange(other.dir, {})),
      caCert(std::move(other.caCert)),
      cert(std::move(other.cert)),
      key(std::move(other.key)) {}

TlsFiles& TlsFiles::operator=(TlsFiles&& other) noexcept {
    if (this != &other) {
        // Takes over the folder held so far and removes it at the end of this block. On
        // self-assignment it would delete the files still in use, hence the test above.
        TlsFiles old(std::move(*this));
        dir = std::exchange(other.dir, {});
        caCert = std::move(other.caCert);
        cert = std::move(other.cert);
        key = std::move(other.key);
    }
    return *this;
}

TlsFiles makeTlsFiles(const std::string& subjectAltNames) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-tls-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    TlsFiles files;
    // Set right after the folder exists, so that a later failure removes it with files.
    files.dir = pattern;
    files.caCert = pattern + "/ca.pem";
    files.cert = pattern + "/server.pem";
    files.key = pattern + "/server.key";
    // The CA's key stays in memory and is never written; it is needed only to sign the server
    // certificate.
    Key caKey = newKey();
    Cert ca = newCert(caKey.get(), "kelvo test CA", nullptr, nullptr, 1);
    Key serverKey = newKey();
    Cert server = newCert(serverKey.get(), "localhost", ca.get(), caKey.get(), 2, subjectAltNames);
    writePem(files.caCert, ca.get(), nullptr);
    writePem(files.cert, server.get(), nullptr);
    writePem(files.key, nullptr, serverKey.get());
    return files;
}

}  // namespace testsupport
