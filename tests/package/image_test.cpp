// The package's OCI image from outside: read back by skopeo and tar, built again to the same
// digests, refused when another architecture's package is another application, and run by
// podman: read-only, as the image's user, with no capability, answering through a port published
// on 127.0.0.1, stopped with status 0, and as the shipped Deployment under `podman kube play`;
// trusting Debian's authorities unless a store is mounted or named; its init as PID 1 passing the
// engine's signals on, keeping the server's status and reaping what `podman exec` leaves behind. Each engine test works
// in a storage of its own, with the adjustments that this machine's engine turns out to need.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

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

const fs::path image_archive = MOVRA_IMAGE_ARCHIVE;
const fs::path image_layout = MOVRA_IMAGE_LAYOUT;
const std::string image_name = MOVRA_IMAGE_NAME;
const std::string image_port = MOVRA_IMAGE_PORT;
const std::string image_user = MOVRA_IMAGE_USER;
const std::string architecture = MOVRA_IMAGE_ARCHITECTURE; // OCI's name, which is Debian's
const std::string platform = "linux/" + architecture;
const std::string sha256_pattern = "sha256:[0-9a-f]{64}";

// The first group of the first match of `pattern` in `text`; empty when there is none.
std::string first_match(const std::string& text, const std::string& pattern)
{
    std::smatch match;
    return std::regex_search(text, match, std::regex{pattern}) ? match[1].str() : std::string{};
}

std::string sha256_of_file(const fs::path& path)
{
    const Finished summed = run_host({"sha256sum", path.string()});
    EXPECT_TRUE(summed.succeeded()) << summed.describe();
    return "sha256:" + summed.out.substr(0, 64);
}

// The digests that the build wrote beside the tarball, by what they are of ("index", "linux/amd64").
std::map<std::string, std::string> recorded_digests(const fs::path& file)
{
    std::map<std::string, std::string> digests;
    for (const std::string& line : lines_of(test::read_file(file))) {
        const std::size_t space = line.find(' ');
        digests[line.substr(space + 1)] = line.substr(0, space);
    }
    return digests;
}

std::string blob(const std::string& digest)
{
    return test::read_file(image_layout / "blobs" / "sha256" / digest.substr(7));
}

std::string skopeo(const Strings& arguments)
{
    Strings command{"skopeo"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Finished done = run_host(command);
    EXPECT_TRUE(done.succeeded()) << done.describe();
    return done.out;
}

#define SKIP_WITHOUT_SKOPEO()                                                                                          \
    if (const Finished found = run_host({"skopeo", "-v"}); !found.succeeded()) {                                       \
        GTEST_SKIP() << "skopeo does not run (tools/install-deps installs it): " << found.describe();                  \
    }

// The build's epoch as the image's times say it.
std::string created()
{
    const std::time_t epoch = std::stoll(test::read_file(MOVRA_PACKAGE_EPOCH_FILE));
    std::tm utc{};
    gmtime_r(&epoch, &utc);
    char text[32];
    return {text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc)};
}

std::string revision()
{
    const Finished head = run_host({"git", "-C", MOVRA_SOURCE_DIR, "rev-parse", "HEAD"});
    EXPECT_TRUE(head.succeeded()) << head.describe();
    return lines_of(head.out).at(0);
}

// The digests of an image manifest's layers, in their order.
Strings layer_digests(const std::string& manifest)
{
    const std::size_t begin = manifest.find(R"("layers":[)");
    const std::size_t end = manifest.find(']', begin);
    EXPECT_NE(begin, std::string::npos) << manifest;
    const std::string layers = manifest.substr(begin, end - begin);
    const std::regex digest{R"("digest":"()" + sha256_pattern + ")\""};
    Strings digests;
    for (auto match = std::sregex_iterator{layers.begin(), layers.end(), digest}; match != std::sregex_iterator{};
         ++match) {
        digests.push_back((*match)[1].str());
    }
    return digests;
}

// The image's part that a path of the package belongs to: the application's directory and the
// SBOM, the dependencies' site directory and the licences, else the runtime.
std::string part_of(const std::string& name)
{
    const std::string top = "opt/" + package_name() + "/";
    const std::string app =
        top + std::string{server_script_relative_path}.substr(0, server_script_relative_path.find('/'));
    const std::string site = top + "runtime/lib/python3/dist-packages";
    const auto within = [&](const std::string& directory) {
        const std::string path = name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
        return path == directory || path.starts_with(directory + "/");
    };
    if (within(app) || name == top + "sbom.spdx.json") {
        return "application";
    }
    if (within(site) || within(top + "licenses")) {
        return "dependencies";
    }
    return "runtime";
}

const std::string part_names[] = {"runtime", "dependencies", "application"};

TEST(Image, IsThreeLayersOfThePackageUnderOptByPartAndTheMountPointsOfAnEmptyRoot)
{
    SKIP_WITHOUT_SKOPEO();
    const std::string index = skopeo({"inspect", "--raw", "oci-archive:" + image_archive.string()});
    const std::string image =
        first_match(index, R"(\{"digest":"()" + sha256_pattern +
                               R"re()","mediaType":"[^"]+","platform":\{"architecture":")re" + architecture + "\"");
    const std::map<std::string, std::string> recorded = recorded_digests(MOVRA_IMAGE_DIGEST_FILE);
    EXPECT_EQ(recorded.at(platform), image) << index;
    EXPECT_EQ(recorded.at("index"),
              lines_of(skopeo({"inspect", "--format", "{{.Digest}}", "oci-archive:" + image_archive.string()})).at(0));

    const std::string manifest = blob(image);
    const Strings layers = layer_digests(manifest);
    ASSERT_EQ(layers.size(), 3U) << "the runtime, the dependencies, the application: " << manifest;
    const Finished packaged = run_host({"tar", "--list", "-zf", tarball().string()});
    ASSERT_TRUE(packaged.succeeded()) << packaged.describe();

    // Exactly the package under /opt and these, each owned by root but the home, each entry in
    // the layer of its part: the mount points, the home, and the trust store with its copyright file.
    std::map<std::string, std::string> expected = {{"dev/", "drwxr-xr-x 0/0"},
                                                   {"etc/", "drwxr-xr-x 0/0"},
                                                   {"etc/ssl/", "drwxr-xr-x 0/0"},
                                                   {"etc/ssl/certs/", "drwxr-xr-x 0/0"},
                                                   {"etc/ssl/certs/ca-certificates.crt", "-rw-r--r-- 0/0"},
                                                   {"home/", "drwxr-xr-x 0/0"},
                                                   {"home/movra/", "drwx------ 65534/65534"},
                                                   {"opt/", "drwxr-xr-x 0/0"},
                                                   {"proc/", "dr-xr-xr-x 0/0"},
                                                   {"tmp/", "drwxrwxrwt 0/0"},
                                                   {"usr/", "drwxr-xr-x 0/0"},
                                                   {"usr/share/", "drwxr-xr-x 0/0"},
                                                   {"usr/share/doc/", "drwxr-xr-x 0/0"},
                                                   {"usr/share/doc/ca-certificates/", "drwxr-xr-x 0/0"},
                                                   {"usr/share/doc/ca-certificates/copyright", "-rw-r--r-- 0/0"}};
    for (const std::string& name : lines_of(packaged.out)) {
        expected["opt/" + name] = "";
    }
    std::map<std::string, std::string> found;
    std::map<std::string, int> entries_of_part;
    for (std::size_t layer = 0; layer < layers.size(); ++layer) {
        const Finished listed = run_host({"tar", "--list", "--verbose", "--numeric-owner", "-zf",
                                          (image_layout / "blobs" / "sha256" / layers[layer].substr(7)).string()});
        ASSERT_TRUE(listed.succeeded()) << listed.describe();
        for (const std::string& line : lines_of(listed.out)) {
            std::istringstream fields{line};
            std::string mode;
            std::string owner;
            std::string size;
            std::string date;
            std::string time;
            std::string name;
            fields >> mode >> owner >> size >> date >> time >> name;
            const bool packaged_entry = name.starts_with("opt/") && name != "opt/";
            EXPECT_EQ(found.count(name), 0U) << name << " in two layers";
            found[name] = packaged_entry ? "" : mode + " " + owner;
            if (packaged_entry) {
                EXPECT_EQ(owner, "0/0") << line;
                EXPECT_EQ(part_of(name), part_names[layer]) << name << " in layer " << layer;
                ++entries_of_part[part_names[layer]];
            } else {
                EXPECT_EQ(layer, 0U) << name << " belongs to the runtime's layer";
            }
        }
    }
    EXPECT_EQ(found, expected);
    // The demo's one script and its bytecode, the SBOM; the licences.
    EXPECT_GE(entries_of_part["application"], 3);
    EXPECT_GE(entries_of_part["dependencies"], 2);
}

const std::string package_in_image = "/opt/" + package_name() + "/";

TEST(Image, ConfigStartsTheLauncherUnderTheInitServingAsNobodyWithItsHomeOnAVolume)
{
    SKIP_WITHOUT_SKOPEO();
    const std::string config = skopeo({"inspect", "--raw", "--config", "oci-archive:" + image_archive.string()});
    const std::string init = package_in_image + std::string{init_relative_path};
    const std::string launcher = package_in_image + std::string{launcher_file_name};
    const std::string expected[] = {
        R"("Entrypoint":[")" + init + R"(",")" + launcher + R"("])",
        R"("Cmd":["serve","--address","0.0.0.0","--port",")" + image_port + R"("])",
        R"("User":")" + image_user + ":" + image_user + R"(")",
        R"("Env":[")" + test::entry(user_home_variable, "/home/movra") + R"("])",
        R"("Volumes":{"/home/movra":{}})",
        R"("StopSignal":"SIGTERM")",
        R"("architecture":")" + architecture + "\"",
        R"("org.opencontainers.image.created":")" + created() + R"(")",
        R"("org.opencontainers.image.licenses":"Apache-2.0")",
        R"("org.opencontainers.image.revision":")" + revision() + R"(")",
        R"("org.opencontainers.image.title":")" + std::string{product_name} + R"(")",
        R"("org.opencontainers.image.version":")" + std::string{version} + R"(")",
        R"("org.opencontainers.image.source":"https://)",
    };
    for (const std::string& part : expected) {
        EXPECT_NE(config.find(part), std::string::npos) << part << " in " << config;
    }
}

TEST(Image, CarriesItsSbomAsAnArtifactThatRefersToTheImage)
{
    SKIP_WITHOUT_SKOPEO();
    const std::string index = skopeo({"inspect", "--raw", "oci-archive:" + image_archive.string()});
    const std::string image = recorded_digests(MOVRA_IMAGE_DIGEST_FILE).at(platform);
    const std::string artifact =
        first_match(index, R"(\{"annotations":\{"vnd.movra.sbom.subject":")" + image +
                               R"("\},"artifactType":"application/spdx\+json","digest":"()" + sha256_pattern + ")\"");
    ASSERT_FALSE(artifact.empty()) << index;
    const std::string manifest = blob(artifact);
    EXPECT_NE(manifest.find(R"("subject":{"digest":")" + image + "\""), std::string::npos) << manifest;
    const std::string sbom =
        first_match(manifest, R"("layers":\[\{"annotations":\{[^}]*\},"digest":"()" + sha256_pattern +
                                  R"re()","mediaType":"application/spdx\+json")re");
    EXPECT_EQ(sbom, sha256_of_file(MOVRA_PACKAGE_SBOM)) << manifest;
}

// The image made again from this build's tarball by `package.py image`, with what else could leak
// in changed: the time zone, the umask, the directory.
TEST(Image, MadeAgainHasTheSameDigestsAndBytes)
{
    const TempDir temp;
    const char* zones[] = {"TZ=UTC", "TZ=Asia/Tokyo"};
    const char* umasks[] = {"022", "077"};
    for (int again = 0; again < 2; ++again) {
        const fs::path out = fs::path{temp.path()} / ("again " + std::to_string(again));
        const Finished made =
            run_host({"sh", "-c", "umask \"$1\"; shift; exec \"$@\"", "sh", umasks[again], MOVRA_PACKAGE_BUILDER_PYTHON,
                      "-I", MOVRA_SOURCE_DIR "/builder/package.py", "image", "@" MOVRA_IMAGE_BUILD_ARGUMENTS,
                      "--layout", (out / "layout").string(), "--archive", (out / "image.oci.tar").string(),
                      "--digest-file", (out / "digest").string()},
                     {zones[again]});
        ASSERT_TRUE(made.succeeded()) << made.describe();
        EXPECT_EQ(test::read_file(out / "digest"), test::read_file(MOVRA_IMAGE_DIGEST_FILE));
        EXPECT_TRUE(test::read_file(out / "image.oci.tar") == test::read_file(image_archive)) << out;
        // The next one starts in a later second, so that any time that leaks in shows.
        std::this_thread::sleep_for(1100ms);
    }
}

// A package of another architecture given to the image (MOVRA_IMAGE_AARCH64_PACKAGE_DIR) must be
// this application: its SBOM, edited as another build of another name, version or app/ would
// have written it, stops the image with one line that names what differs, and no image is made.
TEST(Image, AnotherArchitecturesPackageOfAnotherApplicationIsRefusedNamingWhatDiffers)
{
    struct Case {
        const char* what;
        std::string edit; // Python, with `top` the application's package and `files` the files by name
        std::string expected;
    };
    const std::string script{server_script_relative_path};
    const Case cases[] = {
        {.what = "version",
         .edit = "print(top['versionInfo']); top['versionInfo'] = '0.0.1'",
         .expected = "version 0.0.1, not "},
        {.what = "name",
         .edit = "print(top['name']); top['name'] = 'another-service'",
         .expected = "name another-service, not "},
        {.what = "a file of app/",
         .edit = "print(); [c.update(checksumValue='0' * 64) for c in files['./" + script +
                 "']['checksums'] if c['algorithm'] == 'SHA256']",
         .expected = "app/ listing "},
    };
    const std::string other = architecture == "arm64" ? "amd64" : "arm64";
    const TempDir temp;
    for (const Case& c : cases) {
        const fs::path sbom = fs::path{temp.path()} / "other.spdx.json";
        const Finished edited =
            run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", "-c",
                      "import json, sys\n"
                      "document = json.load(open(sys.argv[1]))\n"
                      "top = next(p for p in document['packages'] if p['SPDXID'] == document['documentDescribes'][0])\n"
                      "files = {f['fileName']: f for f in document['files']}\n" +
                          c.edit + "\njson.dump(document, open(sys.argv[2], 'w'))\n",
                      MOVRA_PACKAGE_SBOM, sbom.string()});
        ASSERT_TRUE(edited.succeeded()) << edited.describe();
        const std::string was = lines_of(edited.out).empty() ? std::string{} : lines_of(edited.out).front();
        const fs::path out = fs::path{temp.path()} / c.what;
        const Finished made = run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", MOVRA_SOURCE_DIR "/builder/package.py",
                                        "image", "@" MOVRA_IMAGE_BUILD_ARGUMENTS, "--tarball", tarball().string(),
                                        "--sbom", sbom.string(), "--architecture", other, "--trust-store",
                                        MOVRA_IMAGE_TRUST_STORE, "--layout", (out / "layout").string(), "--archive",
                                        (out / "image.oci.tar").string(), "--digest-file", (out / "digest").string()});
        EXPECT_FALSE(made.succeeded()) << c.what << ": " << made.describe();
        const std::string start =
            "package.py: image: the " + other + " package is not the " + architecture + " one's application: ";
        const std::string end = ": build both packages from the same application\n";
        EXPECT_TRUE(made.err.starts_with(start + c.expected + was)) << c.what << ": " << made.err;
        EXPECT_TRUE(made.err.ends_with(end)) << c.what << ": " << made.err;
        EXPECT_EQ(std::count(made.err.begin(), made.err.end(), '\n'), 1) << made.err;
        if (std::string{c.what} == "a file of app/") {
            EXPECT_TRUE(made.err.ends_with(" (" + script + " differs)" + end)) << made.err;
        }
        EXPECT_FALSE(fs::exists(out / "image.oci.tar")) << c.what;
    }
}

// A package of an application of two files and its image, built into `out` by the builder as the
// build runs it: the demo's script and a module of its own that says `value`.
struct Built {
    Strings layers;  // the image's layer digests, in their order
    fs::path layout; // the image's layout directory
};

Built build_application(const fs::path& out, const std::string& value)
{
    const fs::path app = out / "app";
    const fs::path script =
        app / std::string{server_script_relative_path}.substr(server_script_relative_path.find('/') + 1);
    fs::create_directories(script.parent_path());
    fs::copy_file(MOVRA_SOURCE_DIR "/demo/server_cli.py", script);
    test::write_file(script.parent_path() / "setting.py", "VALUE = " + value + "\n");
    const fs::path package_tarball = out / "package.tar.gz";
    const fs::path sbom = out / "sbom.spdx.json";
    const Finished packaged = run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", MOVRA_SOURCE_DIR "/builder/package.py",
                                        "build", "@" MOVRA_PACKAGE_BUILD_ARGUMENTS, "--lock", MOVRA_PACKAGE_LOCK,
                                        "--app-dir", app.string(), "--package-dir", (out / package_name()).string(),
                                        "--tarball", package_tarball.string(), "--sbom", sbom.string()},
                                       {}, 600s);
    EXPECT_TRUE(packaged.succeeded()) << packaged.describe();
    // The image's arguments as the build gives them, with this package in place of the build's.
    Strings command{MOVRA_PACKAGE_BUILDER_PYTHON, "-I", MOVRA_SOURCE_DIR "/builder/package.py", "image"};
    const Strings given = lines_of(test::read_file(MOVRA_IMAGE_BUILD_ARGUMENTS));
    for (std::size_t index = 0; index < given.size(); ++index) {
        command.push_back(given[index]);
        if ((given[index] == "--tarball" || given[index] == "--sbom") && index + 1 < given.size()) {
            command.push_back(given[index] == "--tarball" ? package_tarball.string() : sbom.string());
            ++index;
        }
    }
    const fs::path layout = out / "layout";
    command.insert(command.end(), {"--layout", layout.string(), "--archive", (out / "image.oci.tar").string(),
                                   "--digest-file", (out / "digest").string()});
    const Finished imaged = run_host(command, {}, 600s);
    EXPECT_TRUE(imaged.succeeded()) << imaged.describe();
    if (!imaged.succeeded()) {
        return {};
    }
    const std::string image = recorded_digests(out / "digest").at(platform);
    return {layer_digests(test::read_file(layout / "blobs" / "sha256" / image.substr(7))), layout};
}

// Two packages whose application differs in one file, each with its image, in directories of
// their own; made once for the tests below.
struct ApplicationChange {
    TempDir temp;
    Built before = build_application(fs::path{temp.path()} / "before", "1");
    Built after = build_application(fs::path{temp.path()} / "after", "2");
};

const ApplicationChange& application_change()
{
    static const ApplicationChange change;
    return change;
}

TEST(Image, AnApplicationChangeChangesOnlyTheApplicationLayer)
{
    const ApplicationChange& change = application_change();
    ASSERT_EQ(change.before.layers.size(), 3U);
    ASSERT_EQ(change.after.layers.size(), 3U);
    EXPECT_EQ(change.before.layers[0], change.after.layers[0]) << "the runtime's layer";
    EXPECT_EQ(change.before.layers[1], change.after.layers[1]) << "the dependencies' layer";
    EXPECT_NE(change.before.layers[2], change.after.layers[2]) << "the application's layer";
    // The build's own image, of another application from another build directory: the same
    // runtime and dependencies, byte for byte.
    const Strings built = layer_digests(blob(recorded_digests(MOVRA_IMAGE_DIGEST_FILE).at(platform)));
    ASSERT_EQ(built.size(), 3U);
    for (std::size_t layer = 0; layer < 2; ++layer) {
        const std::string name = built[layer].substr(7);
        EXPECT_TRUE(test::read_file(change.before.layout / "blobs" / "sha256" / name) ==
                    test::read_file(image_layout / "blobs" / "sha256" / name))
            << part_names[layer] << "'s layer";
    }
}

// How often a registry's log says each blob was uploaded to it: a PUT that completes an upload
// names the blob's digest.
std::map<std::string, int> uploads(const std::string& log)
{
    std::map<std::string, int> blobs;
    const std::regex put{R"(http\.request\.method=PUT .*[?&]digest=sha256%3A([0-9a-f]{64}))"};
    for (const std::string& line : lines_of(log)) {
        std::smatch match;
        if (std::regex_search(line, match, put)) {
            ++blobs["sha256:" + match[1].str()];
        }
    }
    return blobs;
}

// A registry of the test's own on 127.0.0.1 (Debian's docker-registry), at a port that it picks,
// storing into a directory of its own.
class LoopbackRegistry {
  public:
    LoopbackRegistry() : registry_{started(temp_)}
    {
        const std::optional<std::string> listening = registry_.wait_for_line("listening on 127.0.0.1:", 30s);
        if (!listening) {
            refused_ = "the registry does not listen here: " + registry_.finish(5s).describe();
            return;
        }
        address_ = "127.0.0.1:" + first_match(*listening, R"(listening on 127\.0\.0\.1:([0-9]+))");
    }

    // Why it does not run here; empty when it does.
    [[nodiscard]] const std::string& refused() const { return refused_; }
    // Its host and port, as an image's name begins with them.
    [[nodiscard]] const std::string& address() const { return address_; }
    // What it logged, once SIGTERM has ended it.
    Finished stop()
    {
        ::kill(registry_.pid(), SIGTERM);
        return registry_.finish(30s);
    }

  private:
    static test::Child::Options started(const TempDir& temp)
    {
        const fs::path config = fs::path{temp.path()} / "config.yml";
        test::write_file(config, "version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n    rootdirectory: " +
                                     (fs::path{temp.path()} / "store").string() + "\nhttp:\n  addr: 127.0.0.1:0\n");
        return {.program = "/bin/sh",
                .argv = {"sh", "-c", "exec docker-registry serve \"$1\" 2>&1", "sh", config.string()},
                .env = {"PATH=/usr/bin:/bin"}};
    }

    TempDir temp_;
    test::Child registry_;
    std::string address_;
    std::string refused_;
};

#define SKIP_WITHOUT_A_REGISTRY(registry)                                                                              \
    if (const Finished found = run_host({"sh", "-c", "command -v docker-registry"}); !found.succeeded()) {             \
        GTEST_SKIP() << "no docker-registry (tools/install-deps installs it)";                                         \
    }                                                                                                                  \
    LoopbackRegistry registry;                                                                                         \
    if (!(registry).refused().empty()) {                                                                               \
        GTEST_SKIP() << (registry).refused();                                                                          \
    }

// Both images copied by skopeo to a registry of the test's own: the second copy uploads its
// application layer and its config, nothing else.
TEST(Registry, ACopyAfterAnApplicationChangeUploadsOnlyTheApplicationLayer)
{
    SKIP_WITHOUT_SKOPEO();
    SKIP_WITHOUT_A_REGISTRY(registry);
    const ApplicationChange& change = application_change();
    ASSERT_EQ(change.after.layers.size(), 3U);
    const std::string& address = registry.address();
    const std::string reference = image_name.substr(image_name.find('/') + 1);
    const auto copy = [&](const Built& built, const std::string& tag) {
        return run_host({"skopeo", "copy", "--dest-tls-verify=false", "oci:" + built.layout.string() + ":" + reference,
                         "docker://" + address + "/movra-server:" + tag},
                        {}, 300s);
    };
    const Finished first = copy(change.before, "before");
    ASSERT_TRUE(first.succeeded()) << first.describe();
    const Finished second = copy(change.after, "after");
    ASSERT_TRUE(second.succeeded()) << second.describe();
    const Finished log = registry.stop();
    // Each layer once: the first copy's three, then the second's application layer alone; and
    // the two configs.
    const std::map<std::string, int> uploaded = uploads(log.out);
    const std::map<std::string, int> expected = {{change.before.layers[0], 1},
                                                 {change.before.layers[1], 1},
                                                 {change.before.layers[2], 1},
                                                 {change.after.layers[2], 1}};
    std::map<std::string, int> layers_uploaded;
    int others = 0;
    for (const auto& [digest, count] : uploaded) {
        if (std::find(change.before.layers.begin(), change.before.layers.end(), digest) != change.before.layers.end() ||
            std::find(change.after.layers.begin(), change.after.layers.end(), digest) != change.after.layers.end()) {
            layers_uploaded[digest] = count;
        } else {
            others += count;
        }
    }
    EXPECT_EQ(layers_uploaded, expected) << log.out;
    EXPECT_EQ(others, 2) << "a config for each image: " << log.out;
}

// The whole image from a build directory of its own: the same digests.
TEST(Reproducible, AnotherBuildDirectoryMakesTheSameImage)
{
#ifndef MOVRA_SHIPPED_CONFIGURATION
    GTEST_SKIP() << "only the shipped configuration's launcher has no debug information naming the build";
#else
    const TempDir temp;
    const fs::path build = fs::path{temp.path()} / "another build";
    const Finished configured = run_host(
        {MOVRA_CMAKE_COMMAND, "-S", MOVRA_SOURCE_DIR, "-B", build.string(), "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_COMPILER=" MOVRA_CXX, "-DBUILD_TESTING=OFF",
         "-DMOVRA_PACKAGE_BUILDER_PYTHON=" MOVRA_PACKAGE_BUILDER_PYTHON, "-DMOVRA_PACKAGE_CACHE=" MOVRA_PACKAGE_CACHE,
         "-DMOVRA_RUNTIME_RELEASE=" MOVRA_RUNTIME_RELEASE, MOVRA_LOCKED_TOOLCHAIN_OPTION},
        {}, 300s);
    ASSERT_TRUE(configured.succeeded()) << configured.describe();
    const Finished built =
        run_host({MOVRA_CMAKE_COMMAND, "--build", build.string(), "--target", "image", "--parallel", "2"}, {}, 900s);
    ASSERT_TRUE(built.succeeded()) << built.describe();
    const fs::path digests = build / "package" / fs::path{MOVRA_IMAGE_DIGEST_FILE}.filename();
    std::cout << "another build directory: " << test::read_file(digests);
    EXPECT_EQ(test::read_file(digests), test::read_file(MOVRA_IMAGE_DIGEST_FILE));
#endif
}

// The host's pids of the processes whose parent is `pid`.
Strings children_of(const std::string& pid)
{
    Strings children;
    for (const fs::directory_entry& entry : fs::directory_iterator{"/proc"}) {
        const std::string name = entry.path().filename().string();
        if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::string stat;
        try {
            stat = test::read_file(entry.path() / "stat");
        } catch (const std::exception&) {
            continue; // gone meanwhile
        }
        std::istringstream fields{stat.substr(stat.rfind(')') + 1)};
        std::string state;
        std::string parent;
        fields >> state >> parent;
        if (parent == pid) {
            children.push_back(name);
        }
    }
    return children;
}

// A process's command line, its arguments joined by spaces.
std::string command_line(const std::string& pid)
{
    std::string line = test::read_file("/proc/" + pid + "/cmdline");
    std::ranges::replace(line, '\0', ' ');
    return line;
}

// The pid of a process in its own namespace: the last of its NSpid.
std::string pid_inside(const std::string& pid)
{
    const std::string status = test::read_file("/proc/" + pid + "/status");
    const std::size_t at = status.find("\nNSpid:");
    const std::string line = status.substr(at + 1, status.find('\n', at + 1) - at - 1);
    return line.substr(line.find_last_of(" \t") + 1);
}

// What this machine's podman needs to run a container read-only, as a user, with no capability.
struct Adjustment {
    const char* name;
    bool runc;               // crun, the default runtime, refuses a hybrid cgroup layout
    bool no_default_ulimits; // the rlimits that podman sets by default may be refused
};
constexpr Adjustment adjustments[] = {
    {.name = "none", .runc = false, .no_default_ulimits = false},
    {.name = "--runtime runc", .runc = true, .no_default_ulimits = false},
    {.name = "containers.conf with default_ulimits = []", .runc = false, .no_default_ulimits = true},
    {.name = "--runtime runc and containers.conf with default_ulimits = []", .runc = true, .no_default_ulimits = true},
};

// podman with a storage of its own and the image loaded into it, with the first adjustment that
// runs the launcher alone (in an image that podman makes itself) found by trying each in turn.
class Engine {
  public:
    Engine() { start(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine()
    {
        if (adjustment_ != nullptr) {
            for (const Strings& cleaning :
                 {Strings{"pod", "rm", "--all", "--force"}, Strings{"rm", "--all", "--force", "--volumes"},
                  Strings{"rmi", "--all", "--force"}, Strings{"volume", "prune", "--force"}}) {
                static_cast<void>(podman(cleaning));
            }
        }
    }

    // Why the tests cannot run here, the engine's own words included; empty when they can.
    [[nodiscard]] const std::string& refused() const { return refused_; }
    // What went wrong with the image before any test ran; empty when nothing did.
    [[nodiscard]] const std::string& failed() const { return failed_; }
    [[nodiscard]] const char* adjustment() const { return adjustment_->name; }

    // podman run to its end with this engine's storage and adjustments, in a directory of its own:
    // kube play takes a file in its working directory named as the image (the build's launcher)
    // for a context to build the image from, even with --build=false. `extra_env` takes the place of
    // the test's variables of the same names.
    [[nodiscard]] Finished podman(const Strings& arguments, std::chrono::seconds limit = 120s,
                                  const Strings& extra_env = {}) const
    {
        Strings command{"podman", "--root", temp_.path() + "/root", "--runroot", temp_.path() + "/run"};
        Strings env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable{*entry};
            if (std::ranges::none_of(extra_env, [&](const std::string& extra) {
                    return variable.starts_with(extra.substr(0, extra.find('=') + 1));
                })) {
                env.emplace_back(variable);
            }
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        if (adjustment_ != nullptr && adjustment_->runc) {
            command.insert(command.end(), {"--runtime", "runc"});
        }
        if (adjustment_ != nullptr && adjustment_->no_default_ulimits) {
            env.push_back("CONTAINERS_CONF=" + temp_.path() + "/containers.conf");
        }
        command.insert(command.end(), arguments.begin(), arguments.end());
        return test::run({.program = command.front(),
                          .argv = command,
                          .env = env,
                          .cwd = temp_.path() + "/work",
                          .search_path = true},
                         limit);
    }

    // The one line that `format` makes of the container's inspection.
    [[nodiscard]] std::string inspect(const std::string& container, const std::string& format) const
    {
        const Finished inspected = podman({"inspect", "--format", format, container});
        EXPECT_TRUE(inspected.succeeded()) << inspected.describe();
        return lines_of(inspected.out).empty() ? std::string{} : lines_of(inspected.out).front();
    }

    // Waits until the container's output holds `line`.
    [[nodiscard]] bool wait_for_output(const std::string& container, const std::string& line) const
    {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (podman({"logs", container}).out.find(line) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The container's first process as the host sees it.
    [[nodiscard]] std::string first_process(const std::string& container) const
    {
        const std::string pid = inspect(container, "{{.State.Pid}}");
        EXPECT_FALSE(pid.empty() || pid == "0") << container;
        return pid;
    }

    // What the kernel says of the container's first process, the init, and of the server, its one
    // child: their ids, their capabilities, and a root mounted read-only.
    void expect_confined(const std::string& container) const
    {
        const std::string init = first_process(container);
        ASSERT_FALSE(init.empty() || init == "0") << container;
        const Strings children = children_of(init);
        ASSERT_EQ(children.size(), 1U) << command_line(init);
        for (const std::string& pid : {init, children.front()}) {
            expect_confined_process(pid);
        }
    }

    static void expect_confined_process(const std::string& pid)
    {
        const std::string status = test::read_file("/proc/" + pid + "/status");
        const std::string user = image_user + "\t" + image_user + "\t" + image_user + "\t" + image_user + "\n";
        EXPECT_NE(status.find("\nUid:\t" + user), std::string::npos) << status;
        EXPECT_NE(status.find("\nGid:\t" + user), std::string::npos) << status;
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
            EXPECT_NE(status.find(std::string{"\n"} + set + ":\t0000000000000000\n"), std::string::npos) << status;
        }
        EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
        bool root_read_only = false;
        for (const std::string& mount : lines_of(test::read_file("/proc/" + pid + "/mountinfo"))) {
            std::istringstream fields{mount};
            std::string id;
            std::string parent;
            std::string device;
            std::string root;
            std::string point;
            std::string options;
            fields >> id >> parent >> device >> root >> point >> options;
            if (point == "/") {
                root_read_only = options.starts_with("ro,") || options == "ro";
            }
        }
        EXPECT_TRUE(root_read_only) << test::read_file("/proc/" + pid + "/mountinfo");
    }

  private:
    void start()
    {
        if (const Finished found = run_host({"podman", "-v"}); !found.succeeded()) {
            refused_ = "podman does not run (tools/install-deps installs it): " + found.describe();
            return;
        }
        test::make_directories(fs::path{temp_.path()} / "work");
        test::write_file(fs::path{temp_.path()} / "containers.conf", "[containers]\ndefault_ulimits = []\n");
        const Finished packed = run_host(
            {"tar", "-cf", temp_.path() + "/probe.tar", "-C", package_dir().string(), std::string{launcher_file_name}});
        if (!packed.succeeded()) {
            failed_ = "no tarball of the launcher alone: " + packed.describe();
            return;
        }
        // The engine's own image of the launcher, so that a refusal here is the engine's, not the
        // image's under test.
        if (const Finished imported = podman({"import", temp_.path() + "/probe.tar", "localhost/movra-probe"});
            !imported.succeeded()) {
            refused_ = "podman cannot make an image on this machine: " + imported.err;
            return;
        }
        std::string refusals;
        for (const Adjustment& adjustment : adjustments) {
            adjustment_ = &adjustment;
            const Finished ran =
                podman({"run", "--rm", "--read-only", "--cap-drop", "all", "--user", "65534:65534",
                        "localhost/movra-probe", "/" + std::string{launcher_file_name}, std::string{version_option}});
            if (ran.succeeded() && ran.out == version_line) {
                break;
            }
            refusals += std::string{"\n  with "} + adjustment.name + ": " + ran.err;
            adjustment_ = nullptr;
        }
        if (adjustment_ == nullptr) {
            refused_ = "no container runtime works on this machine:" + refusals;
            return;
        }
        const Finished loaded = podman({"load", "--input", image_archive.string()});
        if (!loaded.succeeded() || loaded.out.find(image_name) == std::string::npos) {
            failed_ = "podman load: " + loaded.describe();
        }
    }

    TempDir temp_;
    const Adjustment* adjustment_ = nullptr;
    std::string refused_;
    std::string failed_;
};

// One engine for the test program, made by the first test that asks.
const Engine& engine()
{
    static const Engine made;
    return made;
}

#define SKIP_WITHOUT_AN_ENGINE()                                                                                       \
    SKIP_IN_SANITIZED_BUILD("its launcher is linked against the sanitizer runtimes, shared libraries that the "        \
                            "image lacks");                                                                            \
    const Engine& podman = engine();                                                                                   \
    if (!podman.refused().empty()) {                                                                                   \
        GTEST_SKIP() << podman.refused();                                                                              \
    }                                                                                                                  \
    ASSERT_TRUE(podman.failed().empty()) << podman.failed();                                                           \
    std::cout << "podman adjustments: " << podman.adjustment() << "\n";                                                \
    ::testing::Test::RecordProperty("podman_adjustments", podman.adjustment())

TEST(Engine, ServesHealthThroughLoopbackReadOnlyAsItsUserWithNoCapabilityAndStopsWithStatus0)
{
    SKIP_WITHOUT_AN_ENGINE();
    const std::string name = "movra-serve";
    const auto started = std::chrono::steady_clock::now();
    const Finished run =
        podman.podman({"run", "--detach", "--name", name, "--read-only", "--cap-drop", "all", "--security-opt",
                       "no-new-privileges", "--publish", "127.0.0.1::" + image_port, image_name});
    ASSERT_TRUE(run.succeeded()) << run.describe();
    const Finished port = podman.podman({"port", name, image_port + "/tcp"});
    ASSERT_TRUE(port.succeeded() && port.out.starts_with("127.0.0.1:")) << port.describe();
    std::string response;
    for (auto until = started + 60s;
         std::chrono::steady_clock::now() < until && !response.starts_with("HTTP/1.0 200");) {
        response = test::http_get(std::stoi(port.out.substr(std::string_view{"127.0.0.1:"}.size())), "/health");
        if (response.empty()) {
            std::this_thread::sleep_for(20ms);
        }
    }
    const auto healthy =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(response.starts_with("HTTP/1.0 200 ")) << response << podman.podman({"logs", name}).describe();
    // PID 1 is the init, whose one child is the launcher become the server.
    const std::string init = podman.first_process(name);
    EXPECT_EQ(command_line(init), package_in_image + std::string{init_relative_path} + " " + package_in_image +
                                      std::string{launcher_file_name} + " serve --address 0.0.0.0 --port " +
                                      image_port + " ");
    EXPECT_EQ(pid_inside(init), "1");
    const Strings children = children_of(init);
    ASSERT_EQ(children.size(), 1U) << command_line(init);
    EXPECT_NE(response.find(R"("pid": )" + pid_inside(children.front()) + "}"), std::string::npos) << response;
    std::cout << "from podman run to the first healthy answer: " << healthy.count() << " ms\n";
    ::testing::Test::RecordProperty("start_to_healthy_ms", std::to_string(healthy.count()));
    podman.expect_confined(name);

    const Finished stopped = podman.podman({"stop", "--time", "10", name});
    EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    EXPECT_EQ(podman.inspect(name, "{{.State.Status}} {{.State.ExitCode}}"), "exited 0");
    EXPECT_NE(podman.podman({"logs", name}).out.find("stopped by SIGTERM"), std::string::npos);
    EXPECT_TRUE(podman.podman({"rm", "--volumes", name}).succeeded());
}

// PID 1 of a container: the kernel delivers it no signal that it has not set a handler for, so an
// interpreter without a SIGTERM handler as PID 1 sleeps through `podman stop` until the grace
// period ends in SIGKILL. Under the image's init (and under the engine's --init too, above the
// image's) it is an ordinary child that SIGTERM ends, and the init ends with 128 + 15; the server
// stops by its handler with status 0.
struct Pid1Case {
    const char* name;
    bool handler;      // the image's command, the server with its handler; else an interpreter that only sleeps
    bool images_init;  // the interpreter under the image's init; else as PID 1 itself
    bool engines_init; // podman run --init
    const char* exit_status;
};

void PrintTo(const Pid1Case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string python_in_image = package_in_image + std::string{interpreter_relative_path};
const std::string init_in_image = package_in_image + std::string{init_relative_path};

// podman's --entrypoint in its JSON form: the interpreter, under the image's init or alone.
std::string interpreter_entrypoint(bool under_init)
{
    return under_init ? R"([")" + init_in_image + R"(",")" + python_in_image + R"("])" : python_in_image;
}

class Pid1 : public ::testing::TestWithParam<Pid1Case> {};

TEST_P(Pid1, StopEndsItAsTheKernelDeliversSigterm)
{
    SKIP_WITHOUT_AN_ENGINE();
    const Pid1Case& c = GetParam();
    const std::string name = std::string{"movra-pid1-"} + c.name;
    Strings command{"run", "--detach", "--name", name, "--read-only", "--cap-drop", "all"};
    if (c.engines_init) {
        command.push_back("--init");
    }
    if (c.handler) {
        command.push_back(image_name);
    } else {
        command.insert(command.end(), {"--entrypoint", interpreter_entrypoint(c.images_init), image_name, "-c",
                                       "import time; print('ready', flush=True); time.sleep(600)"});
    }
    ASSERT_TRUE(podman.podman(command).succeeded());
    ASSERT_TRUE(podman.wait_for_output(name, c.handler ? "listening on" : "ready"))
        << podman.podman({"logs", name}).describe();
    const Finished stopped = podman.podman({"stop", "--time", "3", name});
    EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    EXPECT_EQ(podman.inspect(name, "{{.State.Status}} {{.State.ExitCode}}"), std::string{"exited "} + c.exit_status)
        << stopped.describe();
    EXPECT_TRUE(podman.podman({"rm", "--volumes", name}).succeeded());
}

INSTANTIATE_TEST_SUITE_P(Cases, Pid1,
                         ::testing::Values(Pid1Case{"NoHandlerAsPid1", false, false, false, "137"},
                                           Pid1Case{"NoHandlerUnderTheImagesInit", false, true, false, "143"},
                                           Pid1Case{"NoHandlerUnderBothInits", false, true, true, "143"},
                                           Pid1Case{"ServerUnderBothInits", true, true, true, "0"}),
                         [](const ::testing::TestParamInfo<Pid1Case>& c) { return std::string{c.param.name}; });

// The image's own Python on the engine's read-only root trusts every authority of Debian's bundle,
// which lies where the runtime's start-up looks first; a store that the user mounts over it, or
// names in SSL_CERT_FILE, wins: an HTTPS request to a server whose authority the test made fails
// with the image's store and succeeds with either of those.
TEST(Engine, TrustsDebiansAuthoritiesUnlessTheUserMountsOrNamesAStore)
{
    SKIP_WITHOUT_AN_ENGINE();
    const Finished bundle = run_host({"tar", "-xOf", MOVRA_IMAGE_TRUST_STORE, "etc/ssl/certs/ca-certificates.crt"});
    ASSERT_TRUE(bundle.succeeded()) << bundle.describe();
    std::size_t authorities = 0;
    for (std::size_t at = bundle.out.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = bundle.out.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++authorities;
    }
    ASSERT_GT(authorities, 100U) << "not Debian's bundle";
    const Strings confined{"run",        "--rm",         "--read-only",
                           "--cap-drop", "all",          "--network",
                           "host",       "--entrypoint", interpreter_entrypoint(true)};
    Strings count = confined;
    count.insert(count.end(),
                 {image_name, "-c", "import ssl; print(ssl.create_default_context().cert_store_stats()['x509_ca'])"});
    const Finished counted = podman.podman(count);
    ASSERT_TRUE(counted.succeeded()) << counted.describe();
    EXPECT_EQ(counted.out, std::to_string(authorities) + "\n");

    const Certificates certificates;
    const TlsServer server{certificates};
    const std::string authority = certificates.file("ca.pem");
    // The image's user reads it, whatever the umask made of it.
    fs::permissions(authority, fs::perms{0644});
    struct Case {
        const char* store;
        Strings options;
        const char* answer;
    };
    const Case cases[] = {
        {.store = "the image's", .options = {}, .answer = "SSLCertVerificationError\n"},
        {.store = "mounted over the image's",
         .options = {"--volume", authority + ":/etc/ssl/certs/ca-certificates.crt:ro"},
         .answer = "200\n"},
        {.store = "named by SSL_CERT_FILE",
         .options = {"--volume", authority + ":/opt/authority.pem:ro", "--env", "SSL_CERT_FILE=/opt/authority.pem"},
         .answer = "200\n"},
    };
    for (const Case& c : cases) {
        Strings command = confined;
        command.insert(command.end(), c.options.begin(), c.options.end());
        command.insert(command.end(),
                       {image_name, "-c",
                        "import ssl, sys, urllib.error, urllib.request\n"
                        "try:\n"
                        "    print(urllib.request.urlopen(sys.argv[1], context=ssl.create_default_context(), "
                        "timeout=30).status)\n"
                        "except urllib.error.URLError as error:\n"
                        "    print(type(error.reason).__name__)\n",
                        server.url()});
        const Finished asked = podman.podman(command);
        EXPECT_TRUE(asked.succeeded()) << c.store << ": " << asked.describe();
        EXPECT_EQ(asked.out, c.answer) << c.store << ": " << asked.describe();
    }
}

// The status of the program under the init is the container's: its exit status, or 128 + N when
// a signal N ended it.
TEST(Engine, KeepsTheStatusThatTheProgramUnderTheInitEndsWith)
{
    SKIP_WITHOUT_AN_ENGINE();
    const std::pair<const char*, const char*> cases[] = {
        {"import sys; sys.exit(3)", "3"},
        {"import os, signal; os.kill(os.getpid(), signal.SIGUSR1)", "138"},
    };
    for (const auto& [script, status] : cases) {
        const std::string name = "movra-status";
        const Finished ran = podman.podman({"run", "--name", name, "--read-only", "--cap-drop", "all", "--entrypoint",
                                            interpreter_entrypoint(true), image_name, "-c", script});
        EXPECT_TRUE(ran.exited() && std::to_string(ran.exit_status()) == status) << script << ": " << ran.describe();
        EXPECT_EQ(podman.inspect(name, "{{.State.Status}} {{.State.ExitCode}}"), std::string{"exited "} + status)
            << script;
        EXPECT_TRUE(podman.podman({"rm", "--volumes", name}).succeeded());
    }
}

// `podman kill --signal` goes to PID 1, the init, which passes each on to the program under it; a
// stop's SIGTERM then ends a program without a handler for it.
TEST(Engine, PassesTheSignalsOfPodmanKillOnToTheProgramUnderTheInit)
{
    SKIP_WITHOUT_AN_ENGINE();
    const std::string name = "movra-signals";
    const Strings signals = {"SIGHUP",  "SIGINT",   "SIGQUIT", "SIGUSR1", "SIGUSR2",
                             "SIGALRM", "SIGWINCH", "SIGCONT", "SIGPWR"};
    std::string script = "import signal\n"
                         "def got(number, frame):\n"
                         "    print('got', signal.Signals(number).name, flush=True)\n";
    for (const std::string& signal_name : signals) {
        script += "signal.signal(signal." + signal_name + ", got)\n";
    }
    script += "print('ready', flush=True)\n"
              "while True:\n"
              "    signal.pause()\n";
    ASSERT_TRUE(podman
                    .podman({"run", "--detach", "--name", name, "--read-only", "--cap-drop", "all", "--entrypoint",
                             interpreter_entrypoint(true), image_name, "-c", script})
                    .succeeded());
    ASSERT_TRUE(podman.wait_for_output(name, "ready")) << podman.podman({"logs", name}).describe();
    for (const std::string& signal_name : signals) {
        const Finished killed = podman.podman({"kill", "--signal", signal_name, name});
        EXPECT_TRUE(killed.succeeded()) << killed.describe();
        EXPECT_TRUE(podman.wait_for_output(name, "got " + signal_name))
            << signal_name << ": " << podman.podman({"logs", name}).describe();
    }
    const Finished stopped = podman.podman({"stop", "--time", "10", name});
    EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    EXPECT_EQ(podman.inspect(name, "{{.State.Status}} {{.State.ExitCode}}"), "exited 143");
    EXPECT_TRUE(podman.podman({"rm", "--volumes", name}).succeeded());
}

// What `podman exec` starts has no parent in the container, so the orphans of its double forks go to
// PID 1: the init reaps them, and a launcher as PID 1 (the image's entrypoint before the init)
// leaves each a zombie for the container's life. The container's process table is read through its
// own /proc by the package's interpreter.
struct OrphanCase {
    const char* name;
    bool images_init;
    int zombies;
};

void PrintTo(const OrphanCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExecOrphans : public ::testing::TestWithParam<OrphanCase> {};

constexpr int double_forks = 5;

TEST_P(ExecOrphans, AreReapedByTheInit)
{
    SKIP_WITHOUT_AN_ENGINE();
    const OrphanCase& c = GetParam();
    const std::string name = std::string{"movra-orphans-"} + c.name;
    Strings command{"run", "--detach", "--name", name, "--read-only", "--cap-drop", "all"};
    if (!c.images_init) {
        command.insert(command.end(), {"--entrypoint", package_in_image + std::string{launcher_file_name}, image_name,
                                       "serve", "--address", "0.0.0.0", "--port", image_port});
    } else {
        command.push_back(image_name);
    }
    ASSERT_TRUE(podman.podman(command).succeeded());
    ASSERT_TRUE(podman.wait_for_output(name, "listening on")) << podman.podman({"logs", name}).describe();
    const std::string double_fork = "import os\n"
                                    "for _ in range(" +
                                    std::to_string(double_forks) +
                                    "):\n"
                                    "    if os.fork() == 0:\n"
                                    "        grandchild = os.fork()\n"
                                    "        if grandchild == 0:\n"
                                    "            os._exit(0)\n"
                                    "        os.waitid(os.P_PID, grandchild, os.WEXITED | os.WNOWAIT)\n"
                                    "        os._exit(0)\n"
                                    "    os.wait()\n";
    // Each middle process ends once its child has ended (left unreaped), so that every orphan is a
    // zombie when it moves to PID 1.
    const Finished forked = podman.podman({"exec", name, python_in_image, "-c", double_fork});
    ASSERT_TRUE(forked.succeeded()) << forked.describe();
    // Each zombie as "<pid> <parent>", and the whole table for the failure message.
    const std::string list_zombies =
        "import os\n"
        "for pid in sorted(int(name) for name in os.listdir('/proc') if name.isdigit()):\n"
        "    try:\n"
        "        stat = open(f'/proc/{pid}/stat').read()\n"
        "    except OSError:\n"
        "        continue\n"
        "    state, parent = stat[stat.rfind(')') + 2:].split()[:2]\n"
        "    print('zombie' if state == 'Z' else 'process', pid, 'of', parent, stat[:stat.rfind(')') + 1])\n";
    Finished listed;
    int zombies = -1;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         zombies != c.zombies && std::chrono::steady_clock::now() < until;) {
        listed = podman.podman({"exec", name, python_in_image, "-c", list_zombies});
        ASSERT_TRUE(listed.succeeded()) << listed.describe();
        zombies = 0;
        for (const std::string& line : lines_of(listed.out)) {
            if (line.starts_with("zombie ")) {
                ++zombies;
                EXPECT_NE(line.find(" of 1 "), std::string::npos) << "not PID 1's: " << line;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(zombies, c.zombies) << listed.out;
    const Finished stopped = podman.podman({"stop", "--time", "10", name});
    EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    EXPECT_EQ(podman.inspect(name, "{{.State.Status}} {{.State.ExitCode}}"), "exited 0");
    EXPECT_TRUE(podman.podman({"rm", "--volumes", name}).succeeded());
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecOrphans,
                         ::testing::Values(OrphanCase{"UnderTheImagesInit", true, 0},
                                           OrphanCase{"LauncherAsPid1", false, double_forks}),
                         [](const ::testing::TestParamInfo<OrphanCase>& c) { return std::string{c.param.name}; });

// The shipped Deployment as `podman kube play` runs it: the server answers its probes' request on
// the pod's address, confined as the manifest says, and ends with status 0 when the pod stops.
TEST(Engine, KubePlayOfTheShippedDeploymentAnswersOnThePodsAddress)
{
    SKIP_WITHOUT_AN_ENGINE();
    const Finished played = podman.podman({"kube", "play", "--build=false", MOVRA_KUBERNETES_MANIFEST});
    ASSERT_TRUE(played.succeeded()) << played.describe();
    // The container is named for its pod and the manifest's "server".
    const Finished listed = podman.podman({"ps", "--all", "--format", "{{.Names}}"});
    std::string container;
    for (const std::string& line : lines_of(listed.out)) {
        if (line.ends_with("-server")) {
            container = line;
        }
    }
    ASSERT_FALSE(container.empty()) << listed.describe();
    const std::string pod = podman.inspect(container, "{{.Pod}}");
    const std::string address = podman.inspect(container, "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}");
    ASSERT_FALSE(address.empty()) << podman.podman({"inspect", container}).describe();
    const std::string url = "http://" + address + ":" + image_port + "/health";
    Finished answered;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        answered = run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", "-c",
                             "import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read()"
                             ".decode())",
                             url});
        if (answered.succeeded()) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered.succeeded()) << url << ": " << answered.describe();
    EXPECT_NE(answered.out.find(R"("status": "ok")"), std::string::npos) << answered.describe();
    podman.expect_confined(container);

    const Finished stopped = podman.podman({"pod", "stop", "--time", "10", pod});
    EXPECT_TRUE(stopped.succeeded()) << pod << ": " << stopped.describe();
    EXPECT_EQ(podman.inspect(container, "{{.State.Status}} {{.State.ExitCode}}"), "exited 0");
    EXPECT_NE(podman.podman({"logs", container}).out.find("stopped by SIGTERM"), std::string::npos);
    const Finished down = podman.podman({"kube", "down", MOVRA_KUBERNETES_MANIFEST});
    EXPECT_TRUE(down.succeeded()) << down.describe();
}

// The service tests' own image (service_test.cpp) loaded beside the demo's under its own tag, run
// read-only: its own arguments serve its health path on its own port, and the application that it
// runs holds only the files that were meant.
TEST(Engine, RunsTheServicesOwnImageUnderItsTagWithItsArgumentsPortAndHealthPath)
{
    SKIP_WITHOUT_AN_ENGINE();
    const std::string service = "localhost/notesvc:0.3.0_local";
    const Finished loaded = podman.podman({"load", "--input", MOVRA_SERVICE_IMAGE ".oci.tar"});
    ASSERT_TRUE(loaded.succeeded()) << loaded.describe();
    EXPECT_NE(loaded.out.find(service), std::string::npos) << loaded.describe();
    const Finished images = podman.podman({"images", "--format", "{{.Repository}}:{{.Tag}}"});
    EXPECT_NE(images.out.find(image_name), std::string::npos) << "the demo's image keeps its tag: " << images.out;

    const std::string name = "movra-service";
    const Finished run =
        podman.podman({"run", "--detach", "--name", name, "--read-only", "--cap-drop", "all", "--security-opt",
                       "no-new-privileges", "--publish", "127.0.0.1::" MOVRA_SERVICE_PORT, service});
    ASSERT_TRUE(run.succeeded()) << run.describe();
    const Finished port = podman.podman({"port", name, MOVRA_SERVICE_PORT "/tcp"});
    ASSERT_TRUE(port.succeeded() && port.out.starts_with("127.0.0.1:")) << port.describe();
    std::string response;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until && !response.starts_with("HTTP/1.0 200");) {
        response = test::http_get(std::stoi(port.out.substr(std::string_view{"127.0.0.1:"}.size())),
                                  MOVRA_SERVICE_HEALTH_PATH);
        if (response.empty()) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(response.starts_with("HTTP/1.0 200 ")) << response << podman.podman({"logs", name}).describe();
    EXPECT_NE(response.find(R"({"status": "ok", "notes": 2})"), std::string::npos) << response;
    podman.expect_confined(name);
    EXPECT_TRUE(podman.podman({"stop", "--time", "10", name}).succeeded());
    EXPECT_EQ(podman.inspect(name, "{{.State.Status}} {{.State.ExitCode}}"), "exited 0");
    EXPECT_TRUE(podman.podman({"rm", "--volumes", name}).succeeded());

    const Finished files = podman.podman({"run", "--rm", "--read-only", service, "files"});
    ASSERT_TRUE(files.succeeded()) << files.describe();
    const std::string tag = ".cpython-" MOVRA_PYTHON_TAG_DIGITS ".pyc";
    EXPECT_EQ(lines_of(files.out),
              (Strings{"V2/certs/public.pem", "V2/notes/__init__.py", "V2/notes/current.py", "V2/notes/store.py",
                       "V2/notes/__pycache__/__init__" + tag, "V2/notes/__pycache__/current" + tag,
                       "V2/notes/__pycache__/store" + tag, "V2/scripts/server_cli.py"}));
}

// A GnuPG home of the test's own, whose agent is ended with it.
class GnupgHome {
  public:
    GnupgHome()
    {
        fs::create_directory(home());
        fs::permissions(home(), fs::perms::owner_all);
    }
    GnupgHome(const GnupgHome&) = delete;
    GnupgHome& operator=(const GnupgHome&) = delete;
    ~GnupgHome() { static_cast<void>(run_host({"gpgconf", "--kill", "all"}, env())); }

    [[nodiscard]] fs::path home() const { return fs::path{temp_.path()} / "gnupg"; }
    [[nodiscard]] Strings env() const { return {"GNUPGHOME=" + home().string()}; }

    // A signing key made for `user`, protected by `passphrase` when one is given; its fingerprint.
    [[nodiscard]] std::string make_key(const std::string& user, const std::string& passphrase = "") const
    {
        const Finished made = run_host({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", passphrase,
                                        "--quick-gen-key", user, "default", "sign", "never"},
                                       env());
        EXPECT_TRUE(made.succeeded()) << made.describe();
        const Finished listed = run_host({"gpg", "--batch", "--with-colons", "--list-keys", user}, env());
        EXPECT_TRUE(listed.succeeded()) << listed.describe();
        return first_match(listed.out, "\nfpr:+([0-9A-F]{40}):");
    }

    // Ends the agent, and with it every passphrase that it holds.
    void forget() const { EXPECT_TRUE(run_host({"gpgconf", "--kill", "gpg-agent"}, env()).succeeded()); }

  private:
    TempDir temp_;
};

#define SKIP_WITHOUT_GPG()                                                                                             \
    if (const Finished found = run_host({"gpg", "--version"}); !found.succeeded()) {                                   \
        GTEST_SKIP() << "gpg does not run (tools/install-deps installs it): " << found.describe();                     \
    }

// `package.py` with these arguments, run by the builder's Python.
Finished builder(const Strings& arguments, const Strings& extra_env = {}, std::chrono::seconds limit = 120s)
{
    Strings command{MOVRA_PACKAGE_BUILDER_PYTHON, "-I", MOVRA_SOURCE_DIR "/builder/package.py"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_host(command, extra_env, limit);
}

// The value that follows `option` in a file of arguments, one a line.
std::string argument_of(const fs::path& file, const std::string& option)
{
    const Strings given = lines_of(test::read_file(file));
    const auto at = std::ranges::find(given, option);
    EXPECT_TRUE(at != given.end() && at + 1 != given.end()) << option << " in " << file;
    return at != given.end() && at + 1 != given.end() ? *(at + 1) : std::string{};
}

// What the build ships beside the image for engines: a policy.json that requires the release key's
// signature for the configured repository, naming the key where the pulling machine keeps it, and
// a registries.d file named for the image that says where the repository's signatures lie; each
// as the builder's image-trust writes it.
TEST(SignedImage, TheShippedPolicyRequiresTheReleaseKeyForTheRepositoryWhoseLookasideItsRegistriesFileNames)
{
    const fs::path shipped = MOVRA_IMAGE_TRUST_DIR;
    const std::string repository = argument_of(MOVRA_IMAGE_TRUST_ARGUMENTS, "--repository");
    const std::string key_path = argument_of(MOVRA_IMAGE_TRUST_ARGUMENTS, "--key-path");
    const std::string lookaside = argument_of(MOVRA_IMAGE_TRUST_ARGUMENTS, "--lookaside");
    const std::string name =
        image_name.substr(image_name.find('/') + 1, image_name.rfind(':') - image_name.find('/') - 1);
    const fs::path registries = shipped / "registries.d" / (name + ".yaml");
    const Finished read = run_host({MOVRA_PACKAGE_BUILDER_PYTHON, "-I", "-c",
                                    "import json, sys\n"
                                    "policy = json.load(open(sys.argv[1]))\n"
                                    "print(json.dumps(policy['transports']['docker'], sort_keys=True))\n"
                                    "print(json.dumps(policy['default']))\n",
                                    (shipped / "policy.json").string()});
    ASSERT_TRUE(read.succeeded()) << read.describe();
    EXPECT_EQ(lines_of(read.out), (Strings{R"({")" + repository + R"(": [{"keyPath": ")" + key_path +
                                               R"(", "keyType": "GPGKeys", "type": "signedBy"}]})",
                                           R"([{"type": "insecureAcceptAnything"}])"}));
    EXPECT_EQ(test::read_file(registries),
              "docker:\n  \"" + repository + "\":\n    lookaside: \"" + lookaside + "\"\n");

    const TempDir temp;
    const Finished written = builder({"image-trust", "@" MOVRA_IMAGE_TRUST_ARGUMENTS, "--out", temp.path()});
    ASSERT_TRUE(written.succeeded()) << written.describe();
    EXPECT_EQ(test::read_file(fs::path{temp.path()} / "policy.json"), test::read_file(shipped / "policy.json"));
    EXPECT_EQ(test::read_file(fs::path{temp.path()} / "registries.d" / (name + ".yaml")), test::read_file(registries));
}

// What no engine could match, and a push that fails, are refused with one line that names it, and
// nothing is written.
TEST(SignedImage, TrustAndSigningRefuseWhatNoEngineCouldMatchInOneLine)
{
    SKIP_WITHOUT_SKOPEO();
    const TempDir temp;
    const std::string out = temp.path() + "/out";
    const std::string fingerprint(40, 'A');
    struct Case {
        Strings arguments;
        std::string expected;
    };
    const Case cases[] = {
        {{"image-trust", "@" MOVRA_IMAGE_TRUST_ARGUMENTS, "--repository", "movra-server", "--out", out},
         "MOVRA_IMAGE_REPOSITORY: movra-server is no repository in full"},
        {{"image-trust", "@" MOVRA_IMAGE_TRUST_ARGUMENTS, "--repository", "registry.example/movra-server:1", "--out",
          out},
         "MOVRA_IMAGE_REPOSITORY: registry.example/movra-server:1 is no repository in full"},
        {{"image-trust", "@" MOVRA_IMAGE_TRUST_ARGUMENTS, "--lookaside", "signatures.example", "--out", out},
         "MOVRA_IMAGE_LOOKASIDE: signatures.example is no https://, http:// or file:// URL"},
        {{"image-trust", "@" MOVRA_IMAGE_TRUST_ARGUMENTS, "--key-path", "release.gpg", "--out", out},
         "MOVRA_IMAGE_SIGNING_KEY_PATH: release.gpg is no absolute path"},
        {{"sign-image", "--layout", image_layout.string(), "--sign-by", fingerprint, "--to",
          "registry.example/movra-server", "--signatures", out},
         "sign-image: --to registry.example/movra-server names no tag"},
        {{"sign-image", "--layout", image_layout.string(), "--sign-by", "release@example", "--to",
          "registry.example/movra-server:1", "--signatures", out},
         "sign-image: --sign-by release@example is no key's fingerprint"},
        {{"sign-image", "--layout", temp.path(), "--sign-by", fingerprint, "--to", "registry.example/movra-server:1",
          "--signatures", out},
         "sign-image: " + temp.path() + " is no OCI image layout"},
        // Port 1 of the loopback address, where nothing listens.
        {{"sign-image", "--layout", image_layout.string(), "--sign-by", fingerprint, "--to",
          "127.0.0.1:1/movra-server:1", "--signatures", out, "--no-tls-verify"},
         "sign-image: skopeo copy to 127.0.0.1:1/movra-server:1 failed with status "},
    };
    for (const Case& c : cases) {
        const Finished refused = builder(c.arguments);
        EXPECT_FALSE(refused.succeeded()) << c.expected << ": " << refused.describe();
        EXPECT_TRUE(refused.err.starts_with("package.py: " + c.expected)) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_FALSE(fs::exists(out)) << c.expected;
    }
}

// The build's image pushed by `package.py sign-image` to a registry of the test's own, signed by a
// release key that the test makes, and pulled by podman under the shipped policy.json and
// registries.d file, written for that registry and key: podman takes it, and refuses (storing
// nothing) an image pushed unsigned and one signed by another key. The two others are the build's
// image made again with another default argument each, so that each has a manifest, and so a
// signature, of its own.
TEST(SignedImage, PodmanPullsItSignedByTheReleaseKeyAndRefusesItUnsignedOrSignedByAnotherKey)
{
    SKIP_WITHOUT_AN_ENGINE();
    SKIP_WITHOUT_SKOPEO();
    SKIP_WITHOUT_GPG();
    SKIP_WITHOUT_A_REGISTRY(registry);
    const GnupgHome gnupg;
    const std::string release = gnupg.make_key("Movra Release <release@movra-server.invalid>");
    const std::string passphrase = "another key's passphrase";
    const std::string other = gnupg.make_key("Another <another@movra-server.invalid>", passphrase);
    ASSERT_FALSE(release.empty() || other.empty());

    const TempDir temp;
    const fs::path dir{temp.path()};
    const std::string name =
        image_name.substr(image_name.find('/') + 1, image_name.rfind(':') - image_name.find('/') - 1);
    const std::string repository = registry.address() + "/" + name;
    const fs::path signatures = dir / "signatures";
    const auto variant = [&](const std::string& argument) {
        const fs::path out = dir / argument;
        const Finished made = builder({"image", "@" MOVRA_IMAGE_BUILD_ARGUMENTS, "--argument=" + argument, "--layout",
                                       (out / "layout").string(), "--archive", (out / "image.oci.tar").string(),
                                       "--digest-file", (out / "digest").string()});
        EXPECT_TRUE(made.succeeded()) << made.describe();
        return out / "layout";
    };
    // With no terminal for a pinentry to ask on.
    const auto sign = [&](const fs::path& layout, const std::string& key, const std::string& tag,
                          const Strings& more = {}) {
        Strings command{"sign-image",           "--layout",     layout.string(),     "--sign-by",      key, "--to",
                        repository + ":" + tag, "--signatures", signatures.string(), "--no-tls-verify"};
        command.insert(command.end(), more.begin(), more.end());
        Strings env = gnupg.env();
        env.insert(env.end(), {"GPG_TTY=", "DISPLAY=", "WAYLAND_DISPLAY="});
        return builder(command, env, 300s);
    };
    const Finished signed_by_release = sign(image_layout, release, "signed");
    ASSERT_TRUE(signed_by_release.succeeded()) << signed_by_release.describe();
    // A signature for each manifest: the index as the registry holds it, and each that the build's
    // image index lists, this platform's image and its SBOM's among them, where the lookaside
    // store keeps them.
    const std::string index = first_match(signed_by_release.out, "\\((" + sha256_pattern + ")\\)");
    const std::string image_index = blob(recorded_digests(MOVRA_IMAGE_DIGEST_FILE).at("index"));
    const std::string image = recorded_digests(MOVRA_IMAGE_DIGEST_FILE).at(platform);
    const std::string sbom =
        first_match(image_index, R"("vnd.movra.sbom.subject":")" + image + R"("\},"artifactType":"[^"]+","digest":"()" +
                                     sha256_pattern + ")\"");
    std::size_t listed = 0;
    for (std::size_t at = image_index.find(R"("digest":")"); at != std::string::npos;
         at = image_index.find(R"("digest":")", at + 1)) {
        ++listed;
    }
    EXPECT_EQ(signed_by_release.out, "sign-image: " + repository + ":signed (" + index + ") signed by " + release +
                                         ": " + std::to_string(listed + 1) + " manifests' signatures in " +
                                         signatures.string() + "\n");
    for (const std::string& digest : {index, image, sbom}) {
        ASSERT_FALSE(digest.empty()) << signed_by_release.out << image_index;
        const fs::path signature = signatures / (name + "@sha256=" + digest.substr(7)) / "signature-1";
        EXPECT_TRUE(fs::is_regular_file(signature)) << signature;
    }
    // The other key is protected: once the agent has forgotten its passphrase, it signs only with
    // the passphrase's file.
    const fs::path other_layout = variant("other");
    const fs::path passphrase_file = dir / "passphrase";
    test::write_file(passphrase_file, passphrase, 0600);
    gnupg.forget();
    const Finished without_passphrase = sign(other_layout, other, "other");
    EXPECT_FALSE(without_passphrase.succeeded()) << without_passphrase.describe();
    EXPECT_TRUE(without_passphrase.err.starts_with("package.py: sign-image: skopeo copy to " + repository +
                                                   ":other failed with status "))
        << without_passphrase.err;
    EXPECT_EQ(std::count(without_passphrase.err.begin(), without_passphrase.err.end(), '\n'), 1)
        << without_passphrase.err;
    gnupg.forget();
    const Finished signed_by_other =
        sign(other_layout, other, "other", {"--passphrase-file", passphrase_file.string()});
    ASSERT_TRUE(signed_by_other.succeeded()) << signed_by_other.describe();
    const Finished unsigned_copy =
        run_host({"skopeo", "copy", "--all", "--dest-tls-verify=false",
                  "oci:" + variant("unsigned").string() + ":" + image_name.substr(image_name.find('/') + 1),
                  "docker://" + repository + ":unsigned"},
                 {}, 300s);
    ASSERT_TRUE(unsigned_copy.succeeded()) << unsigned_copy.describe();

    // The release key's public part where the pulling machine keeps it; the registries.d file
    // where podman looks first, in the home's configuration.
    const fs::path key = dir / "release.gpg";
    const Finished exported = run_host({"gpg", "--batch", "--output", key.string(), "--export", release}, gnupg.env());
    ASSERT_TRUE(exported.succeeded()) << exported.describe();
    const fs::path trust = dir / "trust";
    const Finished written =
        builder({"image-trust", "@" MOVRA_IMAGE_TRUST_ARGUMENTS, "--repository", repository, "--lookaside",
                 "file://" + signatures.string(), "--key-path", key.string(), "--out", trust.string()});
    ASSERT_TRUE(written.succeeded()) << written.describe();
    const fs::path home = dir / "home";
    test::make_directories(home / ".config" / "containers");
    fs::copy(trust / "registries.d", home / ".config" / "containers" / "registries.d", fs::copy_options::recursive);

    struct Case {
        const char* tag;
        bool taken;
        const char* refusal; // what the refusal says, besides that the image is rejected
        const char* unlike;  // and what it does not
    };
    // The refusals first, so that nothing of the image is stored before them. The other key's is
    // about its signature, not a missing one.
    const Case cases[] = {
        {.tag = "unsigned", .taken = false, .refusal = "no signature", .unlike = "GPG"},
        {.tag = "other", .taken = false, .refusal = "signature", .unlike = "no signature"},
        {.tag = "signed", .taken = true, .refusal = "", .unlike = ""},
    };
    for (const Case& c : cases) {
        const std::string reference = repository + ":" + c.tag;
        const Finished pulled = podman.podman(
            {"pull", "--tls-verify=false", "--signature-policy", (trust / "policy.json").string(), reference}, 300s,
            {"HOME=" + home.string()});
        const Finished stored = podman.podman({"image", "exists", reference});
        if (c.taken) {
            EXPECT_TRUE(pulled.succeeded()) << reference << ": " << pulled.describe();
            EXPECT_TRUE(stored.succeeded()) << reference << ": " << stored.describe();
        } else {
            EXPECT_FALSE(pulled.succeeded()) << reference << ": " << pulled.describe();
            EXPECT_NE(pulled.err.find("rejected"), std::string::npos) << reference << ": " << pulled.describe();
            EXPECT_NE(pulled.err.find(c.refusal), std::string::npos) << reference << ": " << pulled.describe();
            EXPECT_EQ(pulled.err.find(c.unlike), std::string::npos) << reference << ": " << pulled.describe();
            EXPECT_FALSE(stored.succeeded()) << reference << " stored: " << stored.describe();
        }
        const Strings said = lines_of(pulled.err);
        std::cout << reference << ": " << (pulled.succeeded() || said.empty() ? "taken" : said.back()) << "\n";
    }
}

} // namespace
} // namespace movra::package_test
