// The container's seed of its install directory keeps the Debian package's rule: one table of
// install directories, each seeded both by the container's init (container_init::
// seed_install_dir) and by the package's own script (packaging/debian/seed-install-dir), which
// must agree on what they copy and what they leave. Then what only the init's copy defends: a
// link planted at a seeded name is replaced, never written through; and the version line read
// from the executable's bytes wherever it falls in them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "container_init/install_seed.hpp"
#include "release/debian_shell.hpp"
#include "release/seed_cases.hpp"
#include "updater/update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using release_test::file_text;
using release_test::mode_and_owner;
using release_test::run_shell;
using release_test::shell_quoted;
using update_test::put;
using update_test::ScratchDir;
using update_test::Tree;
using update_test::tree_of;

const fs::path kSource = QUARVIX_SOURCE_DIR;

// An executable's bytes around its version line, as a real one carries it amid other data.
std::string executable_bytes(const std::string& version_line) {
    return std::string("\x7f" "ELF\0\1", 6) + version_line + std::string("\0more", 5);
}

using release_test::SeedCase;

class InstallSeed : public ::testing::TestWithParam<SeedCase> {
  protected:
    // The image's release is 1.2.0.
    void lay_out(const fs::path& release, const fs::path& install) {
        const SeedCase& c = GetParam();
        put(release / "quarvix-server", executable_bytes("quarvix-server version 1.2.0"), 0755);
        put(release / "quarvix-updater", "helper 1.2.0", 0755);
        put(release / "data" / "ca-bundle.pem", "bundle 1.2.0", 0644);
        fs::create_directories(install);
        if (c.installed != nullptr) {
            put(install / "quarvix-server", executable_bytes(c.installed), 0700);
            put(install / "quarvix-updater", "helper before", 0700);
            put(install / "data" / "ca-bundle.pem", "bundle before", 0600);
        }
        put(install / "stockage" / ".qvix-vault" / "objects" / "blob.bin", "blob", 0600);
        if (c.apply_unfinished) {
            put(install / ".quarvix-update" / "apply.json", "{}", 0600);
        }
    }
    ScratchDir scratch_;
};

TEST_P(InstallSeed, CopiesTheImagesReleaseOnlyOverAnAbsentOrOlderNodeAsThePackageDoes) {
    const SeedCase& c = GetParam();
    lay_out(scratch_ / "release", scratch_ / "by-init");
    lay_out(scratch_ / "release", scratch_ / "by-package");
    const Tree before = tree_of(scratch_ / "by-init");

    const container_init::SeedOutcome outcome =
        container_init::seed_install_dir(scratch_ / "release", scratch_ / "by-init");
    const release_test::ShellRun package =
        run_shell(shell_quoted(kSource / "packaging" / "debian" / "seed-install-dir") + " " +
                  shell_quoted(scratch_ / "release") + " " + shell_quoted(scratch_ / "by-package"));
    ASSERT_EQ(package.status, 0) << package.output;

    EXPECT_EQ(outcome.copied, c.seeded);
    EXPECT_NE(outcome.message.find(c.says), std::string::npos) << outcome.message;
    // The same files, modes and contents, whichever seeded them.
    EXPECT_EQ(tree_of(scratch_ / "by-init"), tree_of(scratch_ / "by-package"));
    if (c.seeded) {
        EXPECT_EQ(file_text(scratch_ / "by-init" / "quarvix-server"),
                  executable_bytes("quarvix-server version 1.2.0"));
        EXPECT_EQ(mode_and_owner(scratch_ / "by-init" / "quarvix-server").substr(0, 4), "0755");
        EXPECT_EQ(mode_and_owner(scratch_ / "by-init" / "data" / "ca-bundle.pem").substr(0, 4),
                  "0644");
    } else {
        EXPECT_EQ(tree_of(scratch_ / "by-init"), before) << "nothing is touched";
    }
    EXPECT_EQ(file_text(scratch_ / "by-init" / "stockage" / ".qvix-vault" / "objects" / "blob.bin"),
              "blob");
}

INSTANTIATE_TEST_SUITE_P(Table, InstallSeed, ::testing::ValuesIn(release_test::kSeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InstallSeedRefusals, AReleaseWithoutAReadableVersionSeedsNothing) {
    ScratchDir scratch;
    put(scratch / "release" / "quarvix-server", "no version here", 0755);
    put(scratch / "release" / "quarvix-updater", "helper", 0755);
    put(scratch / "release" / "data" / "ca-bundle.pem", "bundle", 0644);
    fs::create_directories(scratch / "install");
    EXPECT_THROW(container_init::seed_install_dir(scratch / "release", scratch / "install"),
                 std::runtime_error);
    EXPECT_TRUE(fs::is_empty(scratch / "install"));
}

// A link planted at a name the seed writes (the install directory is a volume others may have
// written to) is replaced by the file, and what it pointed at stays as it was.
TEST(InstallSeedRefusals, ALinkAtASeededNameIsReplacedNeverWrittenThrough) {
    ScratchDir scratch;
    put(scratch / "release" / "quarvix-server",
        executable_bytes("quarvix-server version 1.2.0"), 0755);
    put(scratch / "release" / "quarvix-updater", "helper 1.2.0", 0755);
    put(scratch / "release" / "data" / "ca-bundle.pem", "bundle 1.2.0", 0644);
    put(scratch / "elsewhere" / "victim", "not the node's", 0644);
    put(scratch / "elsewhere" / "planted", "not the node's either", 0644);
    fs::create_directories(scratch / "install");
    fs::create_symlink(scratch / "elsewhere" / "victim", scratch / "install" / "quarvix-updater");
    fs::create_symlink(scratch / "elsewhere" / "planted",
                       scratch / "install" / ".quarvix-server.image");

    ASSERT_TRUE(container_init::seed_install_dir(scratch / "release", scratch / "install").copied);
    EXPECT_EQ(file_text(scratch / "elsewhere" / "victim"), "not the node's");
    EXPECT_EQ(file_text(scratch / "elsewhere" / "planted"), "not the node's either");
    EXPECT_FALSE(fs::is_symlink(scratch / "install" / "quarvix-updater"));
    EXPECT_EQ(file_text(scratch / "install" / "quarvix-updater"), "helper 1.2.0");
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "install" / ".quarvix-server.image")));
}

struct VersionCase {
    const char* name;
    std::size_t offset;  // where the line starts in the file
    std::string line;
    std::optional<std::string> version;
};

class VersionInExecutable : public ::testing::TestWithParam<VersionCase> {};

// The line is found wherever it lies, across the pieces the file is read in too (64 KiB), and
// read as the package's scripts read it.
TEST_P(VersionInExecutable, ReadsTheVersionLineWhereverItLies) {
    const VersionCase& c = GetParam();
    ScratchDir scratch;
    std::string bytes(c.offset, 'x');
    bytes += c.line;
    bytes += std::string(1, '\0') + std::string(70000, 'y');
    put(scratch / "quarvix-server", bytes, 0755);
    EXPECT_EQ(container_init::version_in_executable(scratch / "quarvix-server"), c.version);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionInExecutable,
    ::testing::Values(
        VersionCase{"at_the_start", 0, "quarvix-server version 1.2.0", "1.2.0"},
        VersionCase{"across_pieces", 65536 - 30, "quarvix-server version 12.34.56", "12.34.56"},
        VersionCase{"trailing_dot", 10, "quarvix-server version 1.2.", "1.2"},
        VersionCase{"single_digit", 10, "quarvix-server version 7", std::nullopt},
        VersionCase{"no_line", 10, "quarvix-server 1.2.0", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionInExecutableAbsent, AMissingFileHasNoVersion) {
    ScratchDir scratch;
    EXPECT_EQ(container_init::version_in_executable(scratch / "absent"), std::nullopt);
}

}  // namespace
