// The package fits the host it lands on: it verifies TLS against the host's trust store wherever
// the host's family keeps it (or where the user points it), and finds time zones in the host's
// zone files first and in its own zone data where the host has none. Each case runs in a fresh
// root that holds only this machine's C library family and what the case puts there.
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "shipped_package.h"
#include "support/demo_server.h"
#include "support/files.h"
#include "support/sanitized.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

// A certificate authority of the test's own and a certificate for 127.0.0.1 that it signed, and a
// second authority that signed nothing the server shows.
class Certificates {
  public:
    Certificates()
    {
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
    [[nodiscard]] std::string file(const std::string& name) const { return temp_.path() + "/" + name; }
    // The name under which a directory of certificates holds the authority (OpenSSL's hash).
    [[nodiscard]] std::string hashed_name() const
    {
        std::string hash = test::read_file(file("ca.hash"));
        while (hash.ends_with('\n')) {
            hash.pop_back();
        }
        return hash + ".0";
    }

  private:
    TempDir temp_;
};

// The package outside any root, serving its health answer over TLS with the certificate.
class TlsServer {
  public:
    explicit TlsServer(const Certificates& certificates)
        : child_{{.program = package_dir().string() + "/movra-server",
                  .argv = {"movra-server", "serve", "--port", "0", "--tls-cert", certificates.file("server.pem"),
                           "--tls-key", certificates.file("server.key")},
                  .env = {"HOME=/nonexistent", "PATH=/usr/bin:/bin"}}}
    {
        const std::optional<std::string> listening = child_.wait_for_line(test::tls_listening_announcement, 60s);
        if (!listening) {
            throw std::runtime_error("the TLS server did not start: " + child_.finish(5s).describe());
        }
        port_ = test::announced_port(*listening);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    ~TlsServer() { ::kill(child_.pid(), SIGTERM); }
    [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/health"; }

  private:
    Child child_;
    int port_ = 0;
};

class HostFit : public ::testing::Test {
  protected:
    void SetUp() override { SKIP_WITHOUT_A_ROOT_OF_ITS_OWN(); }

    // A run of the package's movra-server in `root`.
    static Finished run_in(const IsolatedRoot& root, Strings arguments, Strings env = {},
                           std::optional<uid_t> user = std::nullopt)
    {
        arguments.insert(arguments.begin(), "movra-server");
        env.insert(env.end(), {"PATH=/usr/bin:/bin", "HOME=/nonexistent"});
        Child child{
            root.spawn({.program = root.package() + "/movra-server", .argv = arguments, .env = env, .user = user})};
        return child.finish(60s);
    }

    // Puts the file `from` of this machine at `inside` in the root.
    static void place(const IsolatedRoot& root, const std::string& from, const std::string& inside)
    {
        test::make_directories(root.outside(inside).parent_path());
        test::write_file(root.outside(inside), test::read_file(from));
    }
};

TEST_F(HostFit, VerifiesAgainstTheTrustStoreWhereverTheHostsFamilyKeepsIt)
{
    const Certificates certificates;
    const TlsServer server{certificates};
    struct Case {
        std::string where; // the authority is put here in the root
        bool verified;
    };
    const Case cases[] = {
        {"/etc/ssl/certs/ca-certificates.crt", true},
        {"/etc/pki/tls/certs/ca-bundle.crt", true},
        {"/etc/ssl/ca-bundle.pem", true},
        {"/etc/pki/tls/cacert.pem", true},
        {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", true},
        {"/etc/ssl/cert.pem", true},
        {"/etc/ssl/certs/" + certificates.hashed_name(), true},
        {"/etc/pki/tls/certs/" + certificates.hashed_name(), true},
        {"", false}, // no trust store at all: verification fails as OpenSSL's does
    };
    for (const Case& c : cases) {
        const IsolatedRoot root;
        if (!c.where.empty()) {
            place(root, certificates.file("ca.pem"), c.where);
        }
        const Finished fetched = run_in(root, {"fetch", server.url()});
        ASSERT_TRUE(fetched.succeeded()) << c.where << ": " << fetched.describe();
        if (c.verified) {
            EXPECT_FALSE(values_of(fetched.out, "fetched").empty()) << c.where << ": " << fetched.out;
        } else {
            const Strings failed = values_of(fetched.out, "fetch failed");
            ASSERT_EQ(failed.size(), 1U) << fetched.out;
            EXPECT_NE(failed.front().find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << failed.front();
        }
    }
}

TEST_F(HostFit, TheUsersTrustStoreWinsAndProgramsTheServerStartsSeeTheSame)
{
    const Certificates certificates;
    const TlsServer server{certificates};
    const IsolatedRoot root;
    // The host's store trusts the other authority only; the user's file trusts the right one.
    place(root, certificates.file("other.pem"), "/etc/ssl/certs/ca-certificates.crt");
    place(root, certificates.file("ca.pem"), "/srv/trust/mine.pem");

    const Finished host = run_in(root, {"fetch", server.url()});
    EXPECT_FALSE(values_of(host.out, "fetch failed").empty()) << host.out;
    EXPECT_EQ(values_of(host.out, "child trust"), Strings{"/etc/ssl/certs/ca-certificates.crt /etc/ssl/certs"});

    const Finished mine = run_in(root, {"fetch", server.url()}, {"SSL_CERT_FILE=/srv/trust/mine.pem"});
    EXPECT_FALSE(values_of(mine.out, "fetched").empty()) << mine.out;
    // The user's file stays as given; the directory, which the user left unset, is the host's.
    EXPECT_EQ(values_of(mine.out, "child trust"), Strings{"/srv/trust/mine.pem /etc/ssl/certs"});

    const Finished both =
        run_in(root, {"fetch", server.url()}, {"SSL_CERT_FILE=/srv/trust/mine.pem", "SSL_CERT_DIR=/srv/trust"});
    EXPECT_FALSE(values_of(both.out, "fetched").empty()) << both.out;
    EXPECT_EQ(values_of(both.out, "child trust"), Strings{"/srv/trust/mine.pem /srv/trust"});
}

TEST_F(HostFit, FillsEachTrustVariableTheUserLeftUnsetWithABundleItCanRead)
{
    const Certificates certificates;
    const TlsServer server{certificates};
    constexpr uid_t nobody = 65534;
    struct Case {
        std::string description;
        std::function<void(const IsolatedRoot&)> arrange;
        Strings env;
        std::optional<uid_t> user;
        std::string trust; // what a program that the server starts sees
    };
    const Case cases[] = {
        {"a directory of the user's own, on a host that keeps a bundle where Fedora does",
         [&](const IsolatedRoot& root) {
             place(root, certificates.file("ca.pem"), "/etc/pki/tls/certs/ca-bundle.crt");
             test::make_directories(root.outside("/srv/trust"));
         },
         {"SSL_CERT_DIR=/srv/trust"},
         std::nullopt,
         "/etc/pki/tls/certs/ca-bundle.crt /srv/trust"},
        {"a first bundle that this user cannot read",
         [&](const IsolatedRoot& root) {
             place(root, certificates.file("other.pem"), "/etc/ssl/certs/ca-certificates.crt");
             fs::permissions(root.outside("/etc/ssl/certs/ca-certificates.crt"),
                             fs::perms::owner_read | fs::perms::owner_write);
             place(root, certificates.file("ca.pem"), "/etc/ssl/ca-bundle.pem");
         },
         {},
         nobody,
         "/etc/ssl/ca-bundle.pem /etc/ssl/certs"},
    };
    for (const Case& c : cases) {
        const IsolatedRoot root;
        c.arrange(root);
        const Finished fetched = run_in(root, {"fetch", server.url()}, c.env, c.user);
        ASSERT_TRUE(fetched.succeeded()) << c.description << ": " << fetched.describe();
        EXPECT_FALSE(values_of(fetched.out, "fetched").empty()) << c.description << ": " << fetched.out;
        EXPECT_EQ(values_of(fetched.out, "child trust"), Strings{c.trust}) << c.description;
    }
}

TEST_F(HostFit, AVenvStartsWithTheHostsTrustAndThePackagesZones)
{
    const Certificates certificates;
    const IsolatedRoot root;
    place(root, certificates.file("ca.pem"), "/etc/ssl/ca-bundle.pem");
    const Finished report = run_in(root, {"runtime"});
    ASSERT_TRUE(report.succeeded()) << report.describe();
    EXPECT_EQ(values_of(report.out, "venv start-up"), Strings{"/etc/ssl/ca-bundle.pem 3600"}) << report.out;
}

TEST_F(HostFit, TimeZonesComeFromTheHostFirstAndFromThePackageWhereTheHostHasNone)
{
    const IsolatedRoot bare;
    const Finished bundled = run_in(bare, {"zones", "Europe/Paris", "Asia/Tokyo", "Movra/Only"});
    ASSERT_TRUE(bundled.succeeded()) << bundled.describe();
    EXPECT_EQ(values_of(bundled.out, "zone Europe/Paris"), Strings{"3600"});
    EXPECT_EQ(values_of(bundled.out, "zone Asia/Tokyo"), Strings{"32400"});
    EXPECT_EQ(values_of(bundled.out, "zone Movra/Only"), Strings{"not found"});
    EXPECT_EQ(values_of(bundled.out, "localtime"), Strings{"+0000"});

    // The host's zone files win, a zone it alone has is found, and local time follows its
    // /etc/localtime.
    const IsolatedRoot host;
    const std::string tokyo = "/usr/share/zoneinfo/Asia/Tokyo";
    place(host, tokyo, "/usr/share/zoneinfo/Europe/Paris");
    place(host, tokyo, "/usr/share/zoneinfo/Movra/Only");
    place(host, tokyo, "/etc/localtime");
    const Finished hosts = run_in(host, {"zones", "Europe/Paris", "Movra/Only"});
    ASSERT_TRUE(hosts.succeeded()) << hosts.describe();
    EXPECT_EQ(values_of(hosts.out, "zone Europe/Paris"), Strings{"32400"});
    EXPECT_EQ(values_of(hosts.out, "zone Movra/Only"), Strings{"32400"});
    EXPECT_EQ(values_of(hosts.out, "localtime"), Strings{"+0900"});
}

} // namespace
} // namespace movra::package_test
