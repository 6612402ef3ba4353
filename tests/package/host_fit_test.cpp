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

#include "certificates.h"
#include "contract/contract.h"
#include "shipped_package.h"
#include "support/contract_words.h"
#include "support/demo_server.h"
#include "support/files.h"
#include "support/sanitized.h"

namespace movra::package_test {
namespace {

using namespace std::chrono_literals;

class HostFit : public ::testing::Test {
  protected:
    void SetUp() override { SKIP_WITHOUT_A_ROOT_OF_ITS_OWN(); }

    // A run of the package's movra-server in `root`.
    static Finished run_in(const IsolatedRoot& root, const Strings& arguments, Strings env = {},
                           std::optional<uid_t> user = std::nullopt)
    {
        Strings argv{"movra-server"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        env.insert(env.end(), {"PATH=/usr/bin:/bin", test::entry(user_home_variable, "/nonexistent")});
        Child child{root.spawn({.program = root.package() + "/movra-server", .argv = argv, .env = env, .user = user})};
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
