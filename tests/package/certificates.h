#pragma once

// A certificate authority of the tests' own, and the package serving over TLS with a certificate
// that it signed: what the trust checks of the package's roots verify against.

#include <string>

#include "shipped_package.h"

namespace movra::package_test {

// A certificate authority and a certificate for 127.0.0.1 that it signed, and a second authority
// that signed nothing the server shows.
class Certificates {
  public:
    Certificates();
    [[nodiscard]] std::string file(const std::string& name) const { return temp_.path() + "/" + name; }
    // The name under which a directory of certificates holds the authority (OpenSSL's hash).
    [[nodiscard]] std::string hashed_name() const;

  private:
    TempDir temp_;
};

// The package outside any root, serving its health answer over TLS with the certificate.
class TlsServer {
  public:
    explicit TlsServer(const Certificates& certificates);
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    ~TlsServer();
    [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/health"; }

  private:
    Child child_;
    int port_ = 0;
};

} // namespace movra::package_test
