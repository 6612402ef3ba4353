// A service of its own packaged as what it is (tests/package/service, made a git work tree with a
// secret, stale bytecode, keys, links and a fifo beside it by make_service.py): only the files it
// meant in the tarball and in the image's layer, what was left out listed in the summary, and its
// own name, version, licence, revision, arguments, port and health path on the image, the
// Deployment and the SBOM, where the launcher is a package of its own that the service contains.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "shipped_package.h"
#include "support/files.h"

namespace movra::package_test {
namespace {

const fs::path app_source = MOVRA_SERVICE_APP;
const fs::path service_image = MOVRA_SERVICE_IMAGE;
const std::string service_top = fs::path{MOVRA_SERVICE_PACKAGE}.filename().string();
const std::string bytecode_tag = ".cpython-" MOVRA_PYTHON_TAG_DIGITS ".pyc";

// The regular files below `prefix` in a tar listing of `archive` (gzip), relative to it.
std::set<std::string> files_under(const fs::path& archive, const std::string& prefix)
{
    const Finished listed = run_host({"tar", "--list", "--verbose", "-zf", archive.string()});
    EXPECT_TRUE(listed.succeeded()) << listed.describe();
    std::set<std::string> files;
    for (const std::string& line : lines_of(listed.out)) {
        const std::size_t at = line.find(" " + prefix);
        if (at == std::string::npos || line.empty()) {
            continue;
        }
        const std::string name = line.substr(at + 1 + prefix.size());
        // Directories end with "/"; anything but a regular file is named by its type letter.
        if (!name.empty() && !name.ends_with("/")) {
            files.insert(line[0] == '-' ? name : std::string{line[0]} + " " + name);
        }
    }
    return files;
}

// What the application keeps: its sources, the one .pem that .movraignore takes back, the link
// inside the directory as a copy of its file, and the bytecode that the build compiled.
const std::set<std::string> kept = {
    "V2/certs/public.pem",
    "V2/notes/__init__.py",
    "V2/notes/__pycache__/__init__" + bytecode_tag,
    "V2/notes/__pycache__/current" + bytecode_tag,
    "V2/notes/__pycache__/store" + bytecode_tag,
    "V2/notes/current.py",
    "V2/notes/store.py",
    "V2/scripts/server_cli.py",
};

TEST(Service, TarballHoldsOnlyWhatTheApplicationMeant)
{
    EXPECT_EQ(files_under(MOVRA_SERVICE_TARBALL, service_top + "/app/"), kept);
    // The link's file, copied; and the bytecode compiled afresh, not the stale file beside the sources.
    const fs::path app = fs::path{MOVRA_SERVICE_PACKAGE} / "app";
    EXPECT_FALSE(fs::is_symlink(app / "V2/notes/current.py"));
    EXPECT_EQ(test::read_file(app / "V2/notes/current.py"), test::read_file(app_source / "V2/notes/store.py"));
    const std::string compiled = test::read_file(app / ("V2/notes/__pycache__/store" + bytecode_tag));
    EXPECT_NE(compiled, test::read_file(app_source / ("V2/notes/__pycache__/store.cpython-311.pyc")));
    EXPECT_EQ(compiled.substr(2, 2), "\r\n") << "CPython's magic number";
}

TEST(Service, ImageLayerHoldsTheSameFilesOfTheApplication)
{
    const std::string index = test::read_file(service_image / "index.json");
    std::smatch match;
    const std::regex digest{R"re("digest":"sha256:([0-9a-f]{64})")re"};
    ASSERT_TRUE(std::regex_search(index, match, digest)) << index;
    const std::string image_index = test::read_file(service_image / "blobs/sha256" / match[1].str());
    ASSERT_TRUE(std::regex_search(image_index, match, digest)) << image_index;
    const std::string manifest = test::read_file(service_image / "blobs/sha256" / match[1].str());
    const std::size_t layers = manifest.find(R"("layers":[)");
    ASSERT_NE(layers, std::string::npos) << manifest;
    // The layers in their order: the runtime, the dependencies, the application.
    const std::string listed = manifest.substr(layers, manifest.find(']', layers) - layers);
    Strings blobs;
    for (auto it = std::sregex_iterator(listed.begin(), listed.end(), digest); it != std::sregex_iterator(); ++it) {
        blobs.push_back((*it)[1].str());
    }
    ASSERT_EQ(blobs.size(), 3U) << manifest;
    EXPECT_EQ(files_under(service_image / "blobs/sha256" / blobs.back(), "opt/" + service_top + "/app/"), kept);
    // The service's image carries the trust store made from its lock, in the runtime's layer.
    EXPECT_EQ(files_under(service_image / "blobs/sha256" / blobs.front(), "etc/ssl/certs/"),
              std::set<std::string>{"ca-certificates.crt"});
    for (std::size_t layer = 0; layer + 1 < blobs.size(); ++layer) {
        EXPECT_TRUE(files_under(service_image / "blobs/sha256" / blobs[layer], "opt/" + service_top + "/app/").empty())
            << "layer " << layer;
    }
}

TEST(Service, SummaryListsWhatWasLeftOutAndWhy)
{
    const fs::path tarball = MOVRA_SERVICE_TARBALL;
    const std::string summary = test::read_file(tarball.parent_path() / (service_top + "-" MOVRA_MACHINE ".summary"));
    const std::string revision = lines_of(run_host({"git", "-C", app_source.string(), "rev-parse", "HEAD"}).out).at(0);
    const std::string expected[] = {
        "Service: " MOVRA_SERVICE_NAME " " MOVRA_SERVICE_VERSION ", licence MIT OR Apache-2.0, revision " + revision,
        "Left out of " + app_source.string() + ":",
        "  .editorconfig  (a dotfile; a line !/.editorconfig in .movraignore includes it)",
        "  .env  (a name that often holds a secret; a line !/.env in .movraignore includes it)",
        "  .git/  (version control, never copied)",
        "  V2/certs/client.pem  (a name that often holds a secret; a line !/V2/certs/client.pem in .movraignore "
        "includes it)",
        "  V2/certs/server.key  (a name that often holds a secret; a line !/V2/certs/server.key in .movraignore "
        "includes it)",
        "  V2/control  (a fifo, not a regular file)",
        "  V2/dangling  (a link to missing.txt, which does not exist)",
        "  V2/hostname  (a link to /etc/hostname, outside the application's directory)",
        "  V2/id_ed25519  (a name that often holds a secret; a line !/V2/id_ed25519 in .movraignore includes it)",
        "  V2/notes-link  (a link to notes, which is not a regular file)",
        "  V2/notes/__pycache__/  (bytecode, compiled afresh by the build)",
        "  V2/notes/debug.log  (matched by .movraignore)",
        "  scratch/  (matched by .movraignore)",
    };
    const Strings lines = lines_of(summary);
    const auto first = std::find(lines.begin(), lines.end(), expected[1]);
    ASSERT_NE(first, lines.end()) << summary;
    EXPECT_EQ(lines.at(1), expected[0]) << summary;
    // Exactly these, in this order, and then the next heading.
    const auto begin = first - lines.begin();
    for (std::size_t i = 1; i < std::size(expected); ++i) {
        EXPECT_EQ(lines.at(static_cast<std::size_t>(begin) + i - 1), expected[i]) << summary;
    }
    EXPECT_FALSE(lines.at(static_cast<std::size_t>(begin) + std::size(expected) - 1).starts_with("  ")) << summary;
    EXPECT_EQ(summary.find("SECRET_KEY"), std::string::npos);
}

#define SKIP_WITHOUT_SKOPEO()                                                                                          \
    if (const Finished found = run_host({"skopeo", "-v"}); !found.succeeded()) {                                       \
        GTEST_SKIP() << "skopeo does not run (tools/install-deps installs it): " << found.describe();                  \
    }

TEST(Service, ImageCarriesTheServicesNameVersionLicenceRevisionArgumentsAndPort)
{
    SKIP_WITHOUT_SKOPEO();
    const std::string archive = "oci-archive:" + service_image.string() + ".oci.tar";
    const Finished config = run_host({"skopeo", "inspect", "--raw", "--config", archive});
    ASSERT_TRUE(config.succeeded()) << config.describe();
    const Finished inspected = run_host({"skopeo", "inspect", "--raw", archive});
    ASSERT_TRUE(inspected.succeeded()) << inspected.describe();
    const std::string revision = lines_of(run_host({"git", "-C", app_source.string(), "rev-parse", "HEAD"}).out).at(0);
    ASSERT_EQ(revision.size(), 40U);
    const std::string annotations[] = {
        R"("org.opencontainers.image.licenses":"MIT OR Apache-2.0")",
        R"("org.opencontainers.image.revision":")" + revision + "\"",
        R"("org.opencontainers.image.source":"https://notes.invalid/notesvc.git")",
        R"("org.opencontainers.image.title":")" MOVRA_SERVICE_NAME "\"",
        R"("org.opencontainers.image.version":")" MOVRA_SERVICE_VERSION "\"",
    };
    for (const std::string& part : annotations) {
        EXPECT_NE(config.out.find(part), std::string::npos) << part << " among the labels of " << config.out;
        EXPECT_NE(inspected.out.find(part), std::string::npos) << part << " in the index " << inspected.out;
    }
    const std::string settings[] = {
        R"("Cmd":["serve","--address","0.0.0.0","--port",")" MOVRA_SERVICE_PORT
        R"(","--health-path",")" MOVRA_SERVICE_HEALTH_PATH R"("])",
        R"("ExposedPorts":{")" MOVRA_SERVICE_PORT R"(/tcp":{}})",
    };
    for (const std::string& part : settings) {
        EXPECT_NE(config.out.find(part), std::string::npos) << part << " in " << config.out;
    }
    // Its own tag, lower case and with the version's + as _, beside the demo's own in one build.
    const std::string tag = R"("org.opencontainers.image.ref.name":"notesvc:0.3.0_local")";
    EXPECT_NE(test::read_file(service_image / "index.json").find(tag), std::string::npos);
    EXPECT_EQ(test::read_file(fs::path{MOVRA_IMAGE_LAYOUT} / "index.json").find("notesvc"), std::string::npos);
}

TEST(Service, DeploymentNamesTheServiceAndItsImageWithItsKeysPlain)
{
    const std::string manifest = test::read_file(MOVRA_SERVICE_MANIFEST);
    const std::string expected[] = {
        "\nmetadata:\n  name: \"notesvc\"\n  labels:\n    app.kubernetes.io/name: \"notesvc\"\n"
        "    app.kubernetes.io/version: \"0.3.0_local\"\nspec:\n",
        "\n    spec:\n",
        "\n          image: \"localhost/notesvc:0.3.0_local\"\n",
        "\n              containerPort: " MOVRA_SERVICE_PORT "\n",
        "\n              path: \"" MOVRA_SERVICE_HEALTH_PATH "\"\n              port: " MOVRA_SERVICE_PORT "\n",
    };
    for (const std::string& part : expected) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part << " in " << manifest;
    }
    EXPECT_EQ(manifest.find("movra-server"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("\\x"), std::string::npos) << manifest;
}

TEST(Service, SbomDeclaresTheServiceUnderItsLicenceContainingTheLauncherUnderItsOwn)
{
    const Finished checked = check_sbom(MOVRA_SERVICE_PACKAGE, MOVRA_SERVICE_SBOM);
    EXPECT_TRUE(checked.succeeded()) << checked.describe();
    // Each package that the document describes or that it contains: its name, version, licence
    // and the number of its files under app/ and elsewhere.
    const Finished read = run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", "-c", R"(
import json, sys
document = json.load(open(sys.argv[1]))
files = {entry["SPDXID"]: entry["fileName"] for entry in document["files"]}
packages = {package["SPDXID"]: package for package in document["packages"]}
top = document["documentDescribes"]
contained = [r["relatedSpdxElement"] for r in document["relationships"]
             if r["relationshipType"] == "CONTAINS" and r["spdxElementId"] in top]
for kind, ids in (("describes", top), ("contains", contained)):
    for id in ids:
        package = packages[id]
        names = [files[file] for file in package["hasFiles"]]
        app = sum(name.startswith("./app/") for name in names)
        print(kind, package["name"], package["versionInfo"], package["licenseDeclared"], app, len(names) - app)
)",
                                    MOVRA_SERVICE_SBOM});
    ASSERT_TRUE(read.succeeded()) << read.describe();
    const Strings lines = lines_of(read.out);
    ASSERT_EQ(lines.size(), 2U) << read.out;
    EXPECT_EQ(lines[0], "describes " MOVRA_SERVICE_NAME " " MOVRA_SERVICE_VERSION " MIT OR Apache-2.0 " +
                            std::to_string(kept.size()) + " 0");
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex{"contains movra-server " MOVRA_PROJECT_VERSION R"( Apache-2\.0 0 [1-9][0-9]*)"}))
        << lines[1];
}

} // namespace
} // namespace movra::package_test
