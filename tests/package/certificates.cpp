/*
 * Makes a throwaway certificate authority with the host's openssl and starts the package's server
 * on a certificate that it signed. One shell script leaves the keys, certificates and hash in a
 * temporary directory, and the server is given paths into it, so the Certificates object must be
 * alive when a TlsServer is made. Both constructors throw on failure, so an object that exists is
 * ready for use.
 */
#include "certificates.h"

#include <csignal>
#include <stdexcept>

#include "contract/contract.h"
#include "support/contract_words.h"
#include "support/demo_server.h"
#include "support/files.h"

namespace movra::package_test {

using namespace std::chrono_literals;

Certificates::Certificates()
{
    // The "sh" after the script fills $0 and the directory becomes $1; -e stops at the first
    // command that fails. $ca is left unquoted so that it splits into separate options. The
    // server's address is in subjectAltName because clients match an IP address there, not against
    // the common name.
    const Finished made = run_host({"sh", "-ec",
                                    R"(cd "$1"
            key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
            key ca.key; key other.key; key server.key
            # The extensions that strict verification (CPython 3.13's default) asks of each.
            ca='-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign'
            openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=Movra test authority" $ca
            openssl req -x509 -new -key other.key -out other.pem -days 2 -subj "/CN=Movra other authority" $ca
            openssl req -new -key server.key -out server.csr -subj "/CN=127.0.0.1"
            printf 'subjectAltName=IP:127.0.0.1\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n' > server.ext
            openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
              -days 2 -extfile server.ext 2>/dev/null
            openssl x509 -hash -noout -in ca.pem > ca.hash)",
                                    "sh", temp_.path()});
    if (!made.succeeded()) {
        throw std::runtime_error("cannot make the certificates: " + made.describe());
    }
}

// OpenSSL looks an authority up by subject hash and a counter, which is 0 for the first with that
// hash: a file holding "1a2b3c4d" and a newline gives "1a2b3c4d.0".
std::string Certificates::hashed_name() const
{
    std::string hash = test::read_file(file("ca.hash"));
    while (hash.ends_with('\n')) {
        hash.pop_back();
    }
    return hash + ".0";
}

TlsServer::TlsServer(const Certificates& certificates)
    : child_{{.program = package_dir().string() + "/movra-server",
              .argv = {"movra-server", "serve", "--port", "0", "--tls-cert", certificates.file("server.pem"),
                       "--tls-key", certificates.file("server.key")},
              .env = {test::entry(user_home_variable, "/nonexistent"), "PATH=/usr/bin:/bin"}}}
{
    // The server is asked for port 0, so its real port is known only from this line, and url() is
    // of use only afterwards.
    const std::optional<std::string> listening = child_.wait_for_line(test::tls_listening_announcement, 60s);
    if (!listening) {
        throw std::runtime_error("the TLS server did not start: " + child_.finish(5s).describe());
    }
    port_ = test::announced_port(*listening);
}

// Runs only for a server whose constructor finished. The signal is sent in the body, before child_
// is destroyed, while its pid can still be asked for.
TlsServer::~TlsServer()
{
    ::kill(child_.pid(), SIGTERM);
}

} // namespace movra::package_test
