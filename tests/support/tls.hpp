// Throw-away TLS material for loopback test servers: a CA and a server certificate for
// 127.0.0.1 / localhost, made at run time and never stored in the repo.
#pragma once

#include <string>

namespace testsupport {

// Owns its folder: the files go with the object (also when a test fails), so no private key
// is left behind in the temporary folder.
struct TlsFiles {
    TlsFiles() = default;
    ~TlsFiles();
    TlsFiles(TlsFiles&& other) noexcept;
    TlsFiles& operator=(TlsFiles&& other) noexcept;
    TlsFiles(const TlsFiles&) = delete;
    TlsFiles& operator=(const TlsFiles&) = delete;

    std::string dir;     // a fresh temporary folder holding the files below
    std::string caCert;  // PEM of the signing CA: what a client must trust
    std::string cert;    // server certificate (PEM) signed by that CA
    std::string key;     // its private key (PEM)
};

// Makes a new CA and a server certificate signed by it for the given subject alternative
// names, in a new folder of the temporary folder ($TMPDIR); each call gives new keys.
TlsFiles makeTlsFiles(const std::string& subjectAltNames = "IP:127.0.0.1,DNS:localhost");

}  // namespace testsupport
