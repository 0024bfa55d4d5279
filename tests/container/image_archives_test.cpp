// The container images scripts/make-image made from the portable release packages
// (scripts/test --image): the OCI archive's index names each architecture's image; each image's
// configuration runs the init as the unprivileged user with the three volumes; its one layer
// holds the release's files byte for byte, the init, the C library files and loader of that
// architecture and the account, CA and name-service files, and nothing else (no shell, no
// package manager); the docker archive holds the same image; the digests file says the truth;
// and making the images again from the same packages gives the same bytes.
//
// Skipped, with the reason, while the images (or an architecture's) are missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "container/image_files.hpp"
#include "support/crypto.hpp"
#include "updater/update_fixtures.hpp"
#include "updater/zip_extract.hpp"

namespace {

namespace fs = std::filesystem;
using image_test::Json;
using image_test::layer_entries;
using image_test::LayerEntry;
using image_test::UnpackedLayout;
using release_test::file_text;
using release_test::run_shell;
using release_test::shell_quoted;

// Checks finished image archives through their unpacked files, without starting a container. For
// each row of the architecture table, the fixture unpacks the OCI archive and follows digests from
// index.json to the tagged index, then to that architecture's manifest and configuration. The
// parameterized tests read what it leaves in its members: one looks at the configuration, one at
// the layer, one at the docker archive and digests file. The last test stands outside the fixture,
// because it runs make-image once for all the architectures the index lists and compares the
// results by hash.
struct Architecture {
    const char* oci;       // amd64, arm64
    const char* platform;  // linux-x86_64, linux-arm64
    const char* build;     // the release build folder its package and init come from
    // Text looked for in the output of `readelf -h`, so it must be spelled as readelf prints it.
    const char* elf_machine;
    // Relative to the image's root with no leading slash, the form layer_entries gives names in.
    const char* loader;
    const char* libraries;  // the folder of its C library in the image
};

// Feeds both the parameterized tests and the remaking of the images, so a new row extends both.
const Architecture kArchitectures[] = {
    {"amd64", "linux-x86_64", QUARVIX_RELEASE_BUILD_DIR, "Advanced Micro Devices X86-64",
     "lib64/ld-linux-x86-64.so.2", "lib/x86_64-linux-gnu"},
    {"arm64", "linux-arm64", QUARVIX_ARM64_BUILD_DIR, "AArch64", "lib/ld-linux-aarch64.so.1",
     "lib/aarch64-linux-gnu"},
};

// Only builds the path, callers check that it exists. Version 1.2.0 for arm64 gives
// packages/serveur-stockage-1.2.0-linux-arm64.zip under that build folder.
fs::path package_of(const Architecture& arch) {
    return fs::path(arch.build) / "packages" /
           ("serveur-stockage-" + image_test::image_version() + "-" + arch.platform + ".zip");
}

// Each test gets a fresh instance and so unpacks the archive again into its own scratch folder. A
// skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies use layout_,
// manifest_ and config_ without checking them.
class ImageArchive : public ::testing::TestWithParam<Architecture> {
  protected:
    void SetUp() override {
        if (!fs::exists(image_test::oci_archive())) {
            GTEST_SKIP() << "no image " << image_test::oci_archive()
                         << " (scripts/test --image makes it)";
        }
        // Held by pointer because the constructor already runs tar, which must wait until the
        // archive is known to exist.
        layout_ = std::make_unique<UnpackedLayout>(image_test::oci_archive(), scratch_ / "layout");
        ASSERT_EQ(layout_->unpacked().status, 0) << layout_->unpacked().output;
        const Json top = layout_->top_index();
        // The JSON is parsed without exceptions: a missing or malformed index.json gives a
        // discarded value, which is_object() turns down before anything is looked up in it.
        ASSERT_TRUE(top.is_object() && top["manifests"].is_array()) << top.dump();
        ASSERT_EQ(top["manifests"].size(), 1u) << "one tagged entry: the index";
        const Json& tagged = top["manifests"][0];
        EXPECT_EQ(tagged["annotations"]["org.opencontainers.image.ref.name"],
                  "quarvix-server:" + image_test::image_version());
        ASSERT_EQ(tagged["mediaType"], "application/vnd.oci.image.index.v1+json");
        // Kept with its "sha256:" prefix, as the digests file is searched for it in that form;
        // blob() drops everything up to the colon to find the file.
        index_digest_ = tagged["digest"].get<std::string>();
        const Json index = layout_->blob_json(index_digest_);
        for (const Json& entry : index["manifests"]) {
            if (entry["platform"]["architecture"] == GetParam().oci) {
                manifest_digest_ = entry["digest"].get<std::string>();
                EXPECT_EQ(entry["platform"]["os"], "linux");
            }
        }
        // Still empty when no entry matched. Images made for one architecture alone are accepted,
        // so the other one's tests skip instead of failing.
        if (manifest_digest_.empty()) {
            GTEST_SKIP() << "the image holds no " << GetParam().oci
                         << " image (its release build " << GetParam().build << " was missing)";
        }
        manifest_ = layout_->blob_json(manifest_digest_);
        // layer() reads only the first layer, so the content checks cover the whole image only
        // while this count is one.
        ASSERT_EQ(manifest_["layers"].size(), 1u) << manifest_.dump();
        config_ = layout_->blob_json(manifest_["config"]["digest"].get<std::string>());
    }

    fs::path layer() const { return layout_->blob(manifest_["layers"][0]["digest"]); }

    update_test::ScratchDir scratch_;
    std::unique_ptr<UnpackedLayout> layout_;
    std::string index_digest_;
    std::string manifest_digest_;
    Json manifest_;
    Json config_;
};

TEST_P(ImageArchive, RunsTheInitAsTheUnprivilegedUserWithItsThreeVolumes) {
    EXPECT_EQ(config_["architecture"], GetParam().oci);
    EXPECT_EQ(config_["os"], "linux");
    const Json& run = config_["config"];
    EXPECT_EQ(run["User"], "10001:10001");
    EXPECT_EQ(run["Entrypoint"], Json::array({"/usr/lib/quarvix-server/quarvix-container-init"}));
    EXPECT_EQ(run["WorkingDir"], "/opt/quarvix");
    EXPECT_EQ(run["StopSignal"], "SIGTERM");
    // Searched for, not compared as a whole, so the image may set other variables too.
    EXPECT_NE(std::find(run["Env"].begin(), run["Env"].end(), "STATE_DIRECTORY=/etat"),
              run["Env"].end())
        << run.dump();
    std::set<std::string> volumes;
    // The configuration holds volumes as an object whose keys are the paths. Collecting the keys
    // in a set makes their order irrelevant, while a missing or an extra volume still fails.
    for (const auto& [name, unused] : run["Volumes"].items()) {
        volumes.insert(name);
    }
    EXPECT_EQ(volumes, (std::set<std::string>{"/data", "/etat", "/opt/quarvix"}));
    EXPECT_EQ(run["Labels"]["org.opencontainers.image.version"], image_test::image_version());
}

TEST_P(ImageArchive, HoldsTheReleasesFilesTheInitAndTheCLibraryAndNothingElse) {
    const Architecture& arch = GetParam();
    // Keyed by the cleaned name, so "./etc/" is found as "etc". A name listed twice keeps its last
    // entry.
    std::map<std::string, LayerEntry> entries;
    for (const LayerEntry& entry : layer_entries(layer())) {
        entries[entry.name] = entry;
    }
    ASSERT_FALSE(entries.empty()) << "the layer lists nothing";

    const std::string release = "usr/lib/quarvix-server/release/";
    // regex_match needs the whole name to fit, so lib/x86_64-linux-gnu/libc.so.6 passes and a
    // longer name such as libc.so.6.bak does not. libm is allowed here but not demanded; libc.so.6
    // is demanded on its own further down.
    const std::regex library(arch.libraries + std::string(R"(/(libc\.so\.6|libm\.so\.6))"));
    const std::set<std::string> expected = {
        release + "quarvix-server", release + "quarvix-updater", release + "data/ca-bundle.pem",
        "usr/lib/quarvix-server/quarvix-container-init", arch.loader, "etc/passwd", "etc/group",
        "etc/nsswitch.conf", "etc/ssl/certs/ca-certificates.crt"};
    // The two loops work in opposite directions: this one finds files that should not be there,
    // the next one finds those that are missing.
    for (const auto& [name, entry] : entries) {
        // Folders may have any name; the list of allowed names is about files. A link is no
        // folder, so it fails the type check below.
        if (entry.type == 'd') {
            continue;
        }
        EXPECT_EQ(entry.type, '-') << name << " is no regular file";
        EXPECT_TRUE(expected.count(name) || std::regex_match(name, library))
            << "the image holds " << name;
        EXPECT_EQ(entry.owner, "0/0") << name;
    }
    for (const std::string& name : expected) {
        EXPECT_TRUE(entries.count(name)) << "the image lacks " << name;
    }
    EXPECT_TRUE(entries.count(std::string(arch.libraries) + "/libc.so.6"));
    for (const char* volume : {"data", "etat", "opt/quarvix"}) {
        // Must come before the lookup, since operator[] on the map would add an empty entry for a
        // missing name.
        ASSERT_TRUE(entries.count(volume)) << volume;
        EXPECT_EQ(entries[volume].owner, "10001/10001") << volume;
    }
    // Modes come without the leading type letter. If one of these names is missing, operator[]
    // gives an entry with an empty mode and the comparison fails.
    EXPECT_EQ(entries["etat"].mode, "rwx------");
    EXPECT_EQ(entries["data"].mode, "rwx------");
    EXPECT_EQ(entries["tmp"].mode, "rwxrwxrwt");
    EXPECT_EQ(entries[release + "quarvix-server"].mode, "rwxr-xr-x");

    // The release's files are the package's, byte for byte; the executables are this
    // architecture's; the user is in the account files.
    const fs::path root = scratch_ / "root";
    fs::create_directories(root);
    ASSERT_EQ(run_shell("tar -C " + shell_quoted(root) + " -xzf " + shell_quoted(layer())).status, 0);
    // The comparison needs the package the image was made from; where it is gone, the other checks
    // still run.
    if (fs::exists(package_of(arch))) {
        updater::extract_zip_archive(package_of(arch), scratch_ / "package");
        for (const char* file : {"quarvix-server", "quarvix-updater", "data/ca-bundle.pem"}) {
            EXPECT_EQ(support::crypto::sha256_file_hex(root / release / file),
                      support::crypto::sha256_file_hex(scratch_ / "package" / file))
                << file;
        }
    }
    for (const std::string& executable :
         {release + "quarvix-server", release + "quarvix-updater",
          std::string("usr/lib/quarvix-server/quarvix-container-init")}) {
        // readelf only reads the header, so arm64 files can be checked on an x86-64 machine.
        // LC_ALL=C keeps its text untranslated.
        const std::string header =
            run_shell("LC_ALL=C readelf -h " + shell_quoted(root / executable)).output;
        EXPECT_NE(header.find(arch.elf_machine), std::string::npos) << executable << "\n" << header;
    }
    // The same numbers as the configuration's User and the owner of the volume folders; the three
    // have to change together.
    EXPECT_NE(file_text(root / "etc" / "passwd").find("quarvix:x:10001:10001:"), std::string::npos);
}

TEST_P(ImageArchive, TheDockerArchiveAndTheDigestsFileNameTheSameImage) {
    const Architecture& arch = GetParam();
    const std::string config_digest = manifest_["config"]["digest"];
    const std::string digests = file_text(image_test::digests_file());
    EXPECT_NE(digests.find("index " + index_digest_ + "\n"), std::string::npos) << digests;
    // One line per architecture: platform, manifest digest, configuration digest, with single
    // spaces. The newline in the searched text makes sure nothing follows the last digest.
    EXPECT_NE(digests.find(std::string("linux/") + arch.oci + " " + manifest_digest_ + " " +
                           config_digest + "\n"),
              std::string::npos)
        << digests;

    const fs::path docker = image_test::docker_archive(arch.oci);
    ASSERT_TRUE(fs::exists(docker)) << docker;
    const fs::path unpacked = scratch_ / "docker";
    fs::create_directories(unpacked);
    ASSERT_EQ(run_shell("tar -C " + shell_quoted(unpacked) + " -xf " + shell_quoted(docker)).status, 0);
    const Json listed = Json::parse(file_text(unpacked / "manifest.json"), nullptr, false);
    ASSERT_TRUE(listed.is_array() && listed.size() == 1u) << listed.dump();
    // The full form of the name `docker load` shows as quarvix-server:VERSION.
    EXPECT_EQ(listed[0]["RepoTags"],
              Json::array({"docker.io/library/quarvix-server:" + image_test::image_version()}));
    // `docker load` names the image by its configuration's digest: the same as the OCI image's.
    const std::string config_file = listed[0]["Config"];
    // Hashes the file's bytes and does not rely on its name. An image configuration lists the
    // digests of its uncompressed layers, so equal configurations also mean equal layer contents.
    EXPECT_EQ("sha256:" + support::crypto::sha256_file_hex(unpacked / config_file), config_digest);
}

// The short name ends each test's name, as in amd64. GoogleTest takes only letters, digits and
// underscores there, which rules out the platform names with their hyphens.
INSTANTIATE_TEST_SUITE_P(Architectures, ImageArchive, ::testing::ValuesIn(kArchitectures),
                         [](const auto& info) { return std::string(info.param.oci); });

// Two makings of the same packages give the same bytes: the images are made again from the
// release builds, dated as the published ones, and compared file by file.
TEST(ImageReproducibility, MakingTheImagesAgainGivesTheSameBytes) {
    if (!fs::exists(image_test::oci_archive())) {
        GTEST_SKIP() << "no image " << image_test::oci_archive()
                     << " (scripts/test --image makes it)";
    }
    update_test::ScratchDir scratch;
    UnpackedLayout layout(image_test::oci_archive(), scratch / "layout");
    const Json index = layout.blob_json(layout.top_index()["manifests"][0]["digest"]);
    const Json config =
        layout.blob_json(layout.blob_json(index["manifests"][0]["digest"])["config"]["digest"]);
    // Read from the first image alone and used for the whole run, so all the images must carry the
    // same date.
    const std::string created = config["created"];
    std::string packages;
    for (const Architecture& arch : kArchitectures) {
        // Only architectures the published index lists are made again; one more or one fewer would
        // change the index and its digest.
        for (const Json& entry : index["manifests"]) {
            if (entry["platform"]["architecture"] == arch.oci) {
                const fs::path init = fs::path(arch.build) / "src" / "quarvix-container-init";
                // A failure and not a skip: the index lists this architecture, so its build is
                // needed to repeat the making.
                ASSERT_TRUE(fs::exists(package_of(arch)) && fs::exists(init))
                    << "the release build " << arch.build << " the image was made from is gone";
                packages += " --package " + std::string(arch.platform) + " " +
                            shell_quoted(package_of(arch)) + " " + shell_quoted(init);
            }
        }
    }
    // date turns the creation time into seconds since 1970, so 1970-01-02T00:00:00Z becomes 86400.
    // The assignment before the command sets the variable for that one run of make-image.
    const release_test::ShellRun made = run_shell(
        "SOURCE_DATE_EPOCH=$(date -u -d " + shell_quoted(created) + " +%s) " +
        shell_quoted(fs::path(QUARVIX_SOURCE_DIR) / "scripts" / "make-image") + " --version " +
        image_test::image_version() + " --output " + shell_quoted(scratch / "again") + packages);
    ASSERT_EQ(made.status, 0) << made.output;
    std::size_t compared = 0;
    // Goes through the new files, so archives of other versions in the published folder do not
    // matter.
    for (const auto& entry : fs::directory_iterator(scratch / "again")) {
        const fs::path published = image_test::image_dir() / entry.path().filename();
        EXPECT_EQ(support::crypto::sha256_file_hex(entry.path()),
                  support::crypto::sha256_file_hex(published))
            << entry.path().filename() << " differs from " << published;
        ++compared;
    }
    // Keeps an empty output folder from passing. One architecture already gives three files: the
    // OCI archive, its docker archive and the digests file.
    EXPECT_GE(compared, 3u);
}

}  // namespace
