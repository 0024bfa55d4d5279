// The Debian package (scripts/build-deb, packaging/debian/): what each .deb holds and what
// lintian says of it; the rule by which the package seeds /opt/quarvix without overriding the
// automatic update; and the whole life of the amd64 package in a throw-away Debian root:
// install, upgrade, an older package installed again, remove and purge, with the files, modes,
// user and unit checked at each step. Each skips, with the reason, when what it needs is missing
// (the .deb from scripts/test --release or --arm64, the root from scripts/make-debian-root,
// root rights, lintian).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "release/debian_shell.hpp"
#include "release/seed_cases.hpp"

namespace {

namespace fs = std::filesystem;
using release_test::DebianRoot;
using release_test::file_text;
using release_test::mode_and_owner;
using release_test::run_shell;
using release_test::shell_quoted;
using release_test::ShellRun;

const fs::path kSource = QUARVIX_SOURCE_DIR;

fs::path package_in(const fs::path& build, const std::string& arch) {
    return build / "packages" /
           ("quarvix-server_" + std::string(QUARVIX_SOFTWARE_VERSION) + "_" + arch + ".deb");
}

fs::path make_temporary_folder() {
    char pattern[] = "/tmp/qvix-deb-XXXXXX";
    return ::mkdtemp(pattern) != nullptr ? fs::path(pattern) : fs::path();
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// --- What each package holds -----------------------------------------------------------------

struct BuiltPackage {
    std::string arch;
    fs::path build;
    std::string elf_machine;  // as readelf names the executables' machine
    std::string maker;
};

class DebianPackage : public ::testing::TestWithParam<BuiltPackage> {
  protected:
    void SetUp() override {
        deb_ = package_in(GetParam().build, GetParam().arch);
        if (!fs::exists(deb_)) {
            GTEST_SKIP() << "no " << deb_ << " (" << GetParam().maker << " makes it)";
        }
    }
    fs::path deb_;
};

TEST_P(DebianPackage, ControlFieldsNameTheVersionTheArchitectureAndOnlyLibcAndAdduser) {
    const ShellRun fields =
        run_shell("dpkg-deb -f " + shell_quoted(deb_) + " Package Version Architecture Depends");
    ASSERT_EQ(fields.status, 0) << fields.output;
    EXPECT_EQ(fields.output,
              "Package: quarvix-server\nVersion: " + std::string(QUARVIX_SOFTWARE_VERSION) +
                  "\nArchitecture: " + GetParam().arch + "\nDepends: libc6 (>= 2.34), adduser\n");
    const ShellRun conffiles =
        run_shell("dpkg-deb --ctrl-tarfile " + shell_quoted(deb_) + " | tar -xOf - ./conffiles");
    EXPECT_EQ(conffiles.output, "/etc/quarvix/quarvix-server.env\n");
}

// The package ships nothing in /opt/quarvix (the update's), the release whole under /usr/lib,
// and the settings root's alone.
TEST_P(DebianPackage, ShipsTheReleaseUnderUsrLibAndTheSettingsOwnerOnly) {
    const ShellRun listing = run_shell("dpkg-deb -c " + shell_quoted(deb_));
    ASSERT_EQ(listing.status, 0) << listing.output;
    EXPECT_FALSE(has(listing.output, "./opt")) << listing.output;
    for (const std::string entry :
         {"-rwxr-xr-x root/root .* ./usr/lib/quarvix-server/release/quarvix-server$",
          "-rwxr-xr-x root/root .* ./usr/lib/quarvix-server/release/quarvix-updater$",
          "-rw-r--r-- root/root .* ./usr/lib/quarvix-server/release/data/ca-bundle.pem$",
          "-rwxr-xr-x root/root .* ./usr/lib/quarvix-server/seed-install-dir$",
          "-rw-r--r-- root/root .* ./lib/systemd/system/quarvix-server.service$",
          "-rw------- root/root .* ./etc/quarvix/quarvix-server.env$"}) {
        EXPECT_EQ(run_shell("printf '%s' " + shell_quoted(listing.output) + " | grep -Eq -e " +
                            shell_quoted(entry))
                      .status,
                  0)
            << entry << " not in\n"
            << listing.output;
    }
    const ShellRun machine =
        run_shell("server=$(mktemp) && dpkg-deb --fsys-tarfile " + shell_quoted(deb_) +
                  " | tar -xOf - ./usr/lib/quarvix-server/release/quarvix-server > \"$server\" && "
                  "LC_ALL=C readelf -h \"$server\"; rm -f \"$server\"");
    EXPECT_TRUE(has(machine.output, GetParam().elf_machine)) << machine.output;
}

TEST_P(DebianPackage, LintianFindsNoError) {
    if (run_shell("command -v lintian").status != 0) {
        GTEST_SKIP() << "lintian is not installed (scripts/install-deps installs it)";
    }
    const ShellRun lintian =
        run_shell("lintian --fail-on error --tag-display-limit 0 " + shell_quoted(deb_));
    EXPECT_EQ(lintian.status, 0) << lintian.output;
    std::cout << "lintian " << deb_.filename().string() << ":\n" << lintian.output;
}

INSTANTIATE_TEST_SUITE_P(Architectures, DebianPackage,
                         ::testing::Values(BuiltPackage{"amd64", QUARVIX_RELEASE_BUILD_DIR,
                                                        "X86-64", "scripts/test --release"},
                                           BuiltPackage{"arm64", QUARVIX_ARM64_BUILD_DIR, "AArch64",
                                                        "scripts/test --arm64"}),
                         [](const ::testing::TestParamInfo<BuiltPackage>& info) {
                             return info.param.arch;
                         });

// --- Seeding /opt/quarvix --------------------------------------------------------------------

using release_test::SeedCase;

class SeedInstallDir : public ::testing::TestWithParam<SeedCase> {
  protected:
    void SetUp() override {
        folder_ = make_temporary_folder();
        ASSERT_FALSE(folder_.empty());
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

// The packaged release is 1.2.0; the version is read from the executable's bytes, where a real
// one carries it amid other data.
TEST_P(SeedInstallDir, CopiesThePackagedReleaseOnlyOverAnAbsentOrOlderNode) {
    const SeedCase& c = GetParam();
    const fs::path release = folder_ / "release";
    const fs::path install = folder_ / "opt";
    const std::string packaged_server = std::string(
                                            "\x7f"
                                            "ELF\0\1",
                                            6) +
                                        std::string("quarvix-server version 1.2.0\0", 29) + "x";
    write_file(release / "quarvix-server", packaged_server, fs::perms(0755));
    write_file(release / "quarvix-updater", "helper 1.2.0", fs::perms(0755));
    write_file(release / "data" / "ca-bundle.pem", "bundle 1.2.0", fs::perms(0644));
    fs::create_directories(install);
    std::string installed_server;
    if (c.installed != nullptr) {
        installed_server = std::string(
                               "\x7f"
                               "ELF\0",
                               5) +
                           c.installed + std::string("\0", 1);
        write_file(install / "quarvix-server", installed_server, fs::perms(0700));
        write_file(install / "quarvix-updater", "helper before", fs::perms(0700));
        write_file(install / "data" / "ca-bundle.pem", "bundle before", fs::perms(0600));
    }
    write_file(install / "stockage" / ".qvix-vault" / "objects" / "blob.bin", "blob",
               fs::perms(0600));
    if (c.apply_unfinished) {
        write_file(install / ".quarvix-update" / "apply.json", "{}", fs::perms(0600));
    }

    const ShellRun seed =
        run_shell(shell_quoted(kSource / "packaging" / "debian" / "seed-install-dir") + " " +
                  shell_quoted(release) + " " + shell_quoted(install));
    ASSERT_EQ(seed.status, 0) << seed.output;
    EXPECT_TRUE(has(seed.output, c.says)) << seed.output;

    if (c.seeded) {
        EXPECT_EQ(file_text(install / "quarvix-server"), packaged_server);
        EXPECT_EQ(file_text(install / "quarvix-updater"), "helper 1.2.0");
        EXPECT_EQ(file_text(install / "data" / "ca-bundle.pem"), "bundle 1.2.0");
        EXPECT_EQ(mode_and_owner(install / "quarvix-server").substr(0, 4), "0755");
        EXPECT_EQ(mode_and_owner(install / "quarvix-updater").substr(0, 4), "0755");
        EXPECT_EQ(mode_and_owner(install / "data" / "ca-bundle.pem").substr(0, 4), "0644");
    } else if (c.installed != nullptr) {
        EXPECT_EQ(file_text(install / "quarvix-server"), installed_server);
        EXPECT_EQ(file_text(install / "quarvix-updater"), "helper before");
    } else {
        EXPECT_FALSE(fs::exists(install / "quarvix-server"));
    }
    // Nothing else of the install directory is the package's: no temporary file is left, the
    // storage directory and the update's folder stay as they were.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
        names.push_back(entry.path().filename().string());
    }
    for (const auto& name : names) {
        EXPECT_FALSE(has(name, ".paquet")) << name;
    }
    EXPECT_EQ(file_text(install / "stockage" / ".qvix-vault" / "objects" / "blob.bin"), "blob");
    EXPECT_EQ(fs::exists(install / ".quarvix-update" / "apply.json"), c.apply_unfinished);
}

INSTANTIATE_TEST_SUITE_P(Table, SeedInstallDir, ::testing::ValuesIn(release_test::kSeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The package's life on a Debian system ---------------------------------------------------

// The release's ZIP again, its node's version line raised to `newer` (the same length): what the
// next release looks like to the package and to the seed. Returns the ZIP's path, empty when the
// node carries no version line.
fs::path raised_release_zip(const fs::path& release_zip, const fs::path& work,
                            const std::string& newer) {
    const fs::path files = work / "newer";
    fs::create_directories(files);
    run_shell("cd " + shell_quoted(files) + " && cmake -E tar xf " + shell_quoted(release_zip));
    std::string server = file_text(files / "quarvix-server");
    const std::string line = "quarvix-server version " + std::string(QUARVIX_SOFTWARE_VERSION);
    const std::size_t at = server.find(line + std::string("\0", 1));
    if (at == std::string::npos) {
        return {};
    }
    server.replace(at, line.size(), "quarvix-server version " + newer);
    write_file(files / "quarvix-server", server, fs::perms(0755));
    const fs::path zip = work / ("serveur-stockage-" + newer + "-linux-x86_64.zip");
    run_shell("cd " + shell_quoted(files) + " && cmake -E tar cf " + shell_quoted(zip) +
              " --format=zip quarvix-server quarvix-updater data/ca-bundle.pem");
    return zip;
}

// `version` with one digit raised and its length kept (1.1.0 -> 1.1.1; 1.1.9 -> 1.2.9).
std::string raised_version(std::string version) {
    for (auto it = version.rbegin(); it != version.rend(); ++it) {
        if (*it >= '0' && *it < '9') {
            ++*it;
            return version;
        }
    }
    return "";
}

class DebianPackageLife : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "installing a package in a chroot needs root";
        }
        deb_ = package_in(QUARVIX_RELEASE_BUILD_DIR, "amd64");
        if (!fs::exists(deb_)) {
            GTEST_SKIP() << "no " << deb_ << " (scripts/test --release makes it)";
        }
        if (!fs::exists(fs::path(QUARVIX_DEBIAN_ROOT) / ".complete")) {
            GTEST_SKIP() << "no Debian root in " << QUARVIX_DEBIAN_ROOT
                         << " (scripts/make-debian-root, run by scripts/install-deps, makes it)";
        }
        if (run_shell("unshare --mount true").status != 0) {
            GTEST_SKIP() << "the machine refuses a private mount namespace (unshare --mount)";
        }
        work_ = make_temporary_folder();
        ASSERT_FALSE(work_.empty());
    }
    void TearDown() override {
        if (!work_.empty()) {
            fs::remove_all(work_);
        }
    }
    fs::path deb_;
    fs::path work_;
};

TEST_F(DebianPackageLife, InstallUpgradeOlderAgainRemoveAndPurge) {
    const std::string version = QUARVIX_SOFTWARE_VERSION;
    const std::string newer = raised_version(version);
    ASSERT_FALSE(newer.empty()) << version;
    const fs::path release_zip = fs::path(QUARVIX_RELEASE_BUILD_DIR) / "packages" /
                                 ("serveur-stockage-" + version + "-linux-x86_64.zip");
    const fs::path newer_zip = raised_release_zip(release_zip, work_, newer);
    ASSERT_FALSE(newer_zip.empty()) << "no version line in the release's quarvix-server";
    const ShellRun built = run_shell(shell_quoted(kSource / "scripts" / "build-deb") + " " +
                                     shell_quoted(newer_zip) + " " + shell_quoted(work_));
    ASSERT_EQ(built.status, 0) << built.output;
    const fs::path newer_deb = work_ / ("quarvix-server_" + newer + "_amd64.deb");

    DebianRoot root(QUARVIX_DEBIAN_ROOT, work_ / "root");
    ASSERT_EQ(root.copied().status, 0) << root.copied().output;
    fs::copy_file(deb_, root / "/tmp/old.deb");
    fs::copy_file(newer_deb, root / "/tmp/new.deb");
    const fs::path unit = "/lib/systemd/system/quarvix-server.service";
    const fs::path wanted = "/etc/systemd/system/multi-user.target.wants/quarvix-server.service";
    const fs::path settings = "/etc/quarvix/quarvix-server.env";
    const fs::path vault_blob = "/opt/quarvix/stockage/.qvix-vault/objects/AB/CD/blob.bin";
    const std::string packaged_settings = file_text(kSource / "packaging" / "quarvix-server.env");

    // Install: the user, the install directory seeded, the settings owner-only, the unit enabled
    // (not started: no systemd runs in the root), and the owner told that the token is missing.
    const ShellRun install = root.run("apt-get install -y -q /tmp/old.deb");
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_TRUE(has(install.output, "aucun jeton d'amorçage dans " + settings.string()))
        << install.output;
    const ShellRun user = root.run("getent passwd quarvix && id -gn quarvix");
    ASSERT_EQ(user.status, 0) << user.output;
    EXPECT_TRUE(has(user.output, ":/var/lib/quarvix-server:/usr/sbin/nologin\nquarvix\n"))
        << user.output;
    const auto ids_of_quarvix = [&root] {
        std::string ids = root.run("echo \"$(id -u quarvix):$(id -g quarvix)\"").output;
        return ids.substr(0, ids.find('\n'));
    };
    const std::string quarvix_ids = ids_of_quarvix();
    ASSERT_NE(quarvix_ids.find(':'), std::string::npos) << quarvix_ids;
    EXPECT_LT(std::stoi(quarvix_ids), 1000) << "not a system user: " << quarvix_ids;
    EXPECT_EQ(mode_and_owner(root / settings), "0600 0:0");
    EXPECT_EQ(file_text(root / settings), packaged_settings);
    EXPECT_EQ(mode_and_owner(root / "/opt/quarvix"), "0755 " + quarvix_ids);
    EXPECT_EQ(mode_and_owner(root / "/opt/quarvix/quarvix-server"), "0755 " + quarvix_ids);
    EXPECT_EQ(mode_and_owner(root / "/opt/quarvix/quarvix-updater"), "0755 " + quarvix_ids);
    EXPECT_EQ(mode_and_owner(root / "/opt/quarvix/data/ca-bundle.pem"), "0644 " + quarvix_ids);
    EXPECT_EQ(file_text(root / "/opt/quarvix/quarvix-server"),
              file_text(root / "/usr/lib/quarvix-server/release/quarvix-server"));
    EXPECT_EQ(file_text(root / unit), file_text(kSource / "packaging" / "quarvix-server.service"));
    EXPECT_EQ(fs::read_symlink(root / wanted), unit);
    // The release runs on a plain Debian system.
    const ShellRun version_line = root.run("/opt/quarvix/quarvix-server --version");
    EXPECT_EQ(version_line.output, "quarvix-server version " + version + "\n");

    // The owner's settings and the node's data, which no later step may lose; a mode the owner
    // opened up is closed again, the file holding a token.
    const std::string owner_settings = packaged_settings + "QUARVIX_DASHBOARD_USERS=alice\n";
    write_file(root / settings, owner_settings, fs::perms(0644));
    ASSERT_EQ(root.run("sed -i 's/^QUARVIX_SERVER_BOOTSTRAP_TOKEN=$/"
                       "QUARVIX_SERVER_BOOTSTRAP_TOKEN=jeton-secret/' " +
                       settings.string())
                  .status,
              0);
    const std::string token_settings = file_text(root / settings);
    write_file(root / vault_blob, "blob", fs::perms(0600));
    write_file(root / "/var/lib/quarvix-server/quarvix-updater/downloads/package.zip", "zip",
               fs::perms(0600));
    ASSERT_EQ(
        root.run("chown -R quarvix:quarvix /opt/quarvix/stockage /var/lib/quarvix-server").status,
        0);

    // Upgrade: the newer node seeded over the older one, the settings kept as the owner wrote
    // them (no question asked, no .dpkg-dist left), the unit still enabled, the token not
    // mentioned as missing.
    const ShellRun upgrade = root.run("apt-get install -y -q /tmp/new.deb");
    ASSERT_EQ(upgrade.status, 0) << upgrade.output;
    EXPECT_TRUE(has(upgrade.output,
                    "version " + newer + " copiée dans /opt/quarvix (remplace la " + version + ")"))
        << upgrade.output;
    EXPECT_FALSE(has(upgrade.output, "aucun jeton")) << upgrade.output;
    EXPECT_EQ(file_text(root / settings), token_settings);
    EXPECT_EQ(mode_and_owner(root / settings), "0600 0:0");
    EXPECT_FALSE(fs::exists(root / (settings.string() + ".dpkg-dist")));
    EXPECT_EQ(file_text(root / "/opt/quarvix/quarvix-server"),
              file_text(work_ / "newer" / "quarvix-server"));
    EXPECT_EQ(fs::read_symlink(root / wanted), unit);
    EXPECT_EQ(ids_of_quarvix(), quarvix_ids);

    // The older package again: /opt/quarvix keeps the newer node, as it keeps one the automatic
    // update installed.
    const ShellRun older = root.run("apt-get install -y -q --allow-downgrades /tmp/old.deb");
    ASSERT_EQ(older.status, 0) << older.output;
    EXPECT_TRUE(has(older.output, "la version " + newer +
                                      ", installée par la mise à jour automatique, est conservée"))
        << older.output;
    EXPECT_EQ(file_text(root / "/opt/quarvix/quarvix-server"),
              file_text(work_ / "newer" / "quarvix-server"));

    // Remove: the unit gone and disabled; settings, install directory, state and blobs kept.
    const ShellRun remove = root.run("apt-get remove -y -q quarvix-server");
    ASSERT_EQ(remove.status, 0) << remove.output;
    EXPECT_EQ(root.run("dpkg-query -W -f='${Status}' quarvix-server").output,
              "deinstall ok config-files");
    EXPECT_FALSE(fs::exists(root / unit));
    EXPECT_EQ(mode_and_owner(root / wanted), "absent");
    EXPECT_EQ(file_text(root / settings), token_settings);
    EXPECT_EQ(mode_and_owner(root / settings), "0600 0:0");
    EXPECT_TRUE(fs::exists(root / "/opt/quarvix/quarvix-server"));
    EXPECT_TRUE(fs::exists(root / "/var/lib/quarvix-server/quarvix-updater/downloads/package.zip"));
    EXPECT_EQ(file_text(root / vault_blob), "blob");

    // Purge: settings and state gone, the seeded files too; the storage directory and its vault
    // stay, and the message says why; the user stays, owning them. An update's apply folder is
    // the update's: it stays as well.
    const fs::path apply_record = "/opt/quarvix/.quarvix-update/apply.json";
    write_file(root / apply_record, "{}", fs::perms(0600));
    const ShellRun purge = root.run("apt-get purge -y -q quarvix-server");
    ASSERT_EQ(purge.status, 0) << purge.output;
    EXPECT_TRUE(has(purge.output, "sont les données de la plateforme")) << purge.output;
    EXPECT_FALSE(fs::exists(root / "/etc/quarvix"));
    EXPECT_FALSE(fs::exists(root / "/var/lib/quarvix-server"));
    for (const char* seeded : {"quarvix-server", "quarvix-updater", "data"}) {
        EXPECT_FALSE(fs::exists(root / "/opt/quarvix" / seeded)) << seeded;
    }
    EXPECT_EQ(file_text(root / vault_blob), "blob");
    EXPECT_EQ(mode_and_owner(root / vault_blob), "0600 " + quarvix_ids);
    EXPECT_EQ(file_text(root / apply_record), "{}");
    EXPECT_EQ(ids_of_quarvix(), quarvix_ids);
    EXPECT_NE(root.run("dpkg-query -W -f='${Status}' quarvix-server").output,
              "deinstall ok config-files");
}

}  // namespace
