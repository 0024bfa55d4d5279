// The real quarvix-updater program applying real ZIP packages into a scratch install.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/leftovers.hpp"
#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "update_fixtures.hpp"

#ifdef QUARVIX_UPDATER_BINARY

namespace update_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdaterProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(install());
        fs::create_directories(temp());
        // The installed (previous) node records that it was started again.
        write_recording_script(install() / "quarvix-server", restarted(), "old");
        write_bytes(install() / "quarvix-updater", "old helper");
        fs::create_directories(install() / "data");
        write_bytes(install() / "data" / "ca-bundle.pem", "old ca");
        fs::create_directories(install() / "stockage");
        write_bytes(install() / "stockage" / "blob", "a blob");
    }

    fs::path install() const { return scratch_ / "install"; }
    fs::path temp() const { return scratch_ / "tmp"; }
    fs::path package() const { return scratch_ / "serveur-stockage-1.2.0-linux-x86_64.zip"; }
    fs::path restarted() const { return scratch_ / "restarted"; }
    fs::path blocked_record() const { return update_folder_in(temp()) / "blocked-update.json"; }

    // The new node, as the package carries it.
    std::string new_node_script() const {
        return "#!/bin/sh\n{ echo new; pwd; } > '" + restarted().string() + ".tmp' && mv '" +
               restarted().string() + ".tmp' '" + restarted().string() + "'\n";
    }

    std::vector<std::string> apply_command(long long parent_pid = 0,
                                           const fs::path& package_path = {}) const {
        return {QUARVIX_UPDATER_BINARY,
                "apply",
                "--package",
                (package_path.empty() ? package() : package_path).string(),
                "--version",
                "1.2.0",
                "--parent-pid",
                std::to_string(parent_pid),
                "--restart-executable",
                (install() / "quarvix-server").string(),
                "--install-dir",
                install().string()};
    }

    // Runs the helper to its end; returns its exit status.
    int run_helper(std::vector<std::string> command) {
        helper_ =
            std::make_unique<ChildProgram>(command, program_environment(temp()), scratch_.path());
        const std::optional<int> status = helper_->wait_for_exit(120s);
        EXPECT_TRUE(status.has_value()) << "the helper did not end";
        return status.value_or(-1);
    }

    // Which node was started again ("old" or "new"), once it has run.
    std::string restarted_node() {
        if (!wait_until([&] { return fs::exists(restarted()); })) {
            return "none";
        }
        return lines_of(read_bytes(restarted())).front();
    }

    std::vector<fs::path> leftover_temporary_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp())) {
            if (entry.path().filename().string().starts_with("stockage-update-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    void expect_install_unchanged() const {
        EXPECT_NE(read_bytes(install() / "quarvix-server").find("echo 'old'"), std::string::npos);
        EXPECT_EQ(read_bytes(install() / "quarvix-updater"), "old helper");
        EXPECT_EQ(read_bytes(install() / "data" / "ca-bundle.pem"), "old ca");
        EXPECT_FALSE(fs::exists(install() / "added.txt"));
    }

    ScratchDir scratch_;
    std::unique_ptr<ChildProgram> helper_;
};

TEST_F(UpdaterProgram, AppliesThePackageKeepsABackupAndStartsTheNewNode) {
    write_zip(package(),
              {file_member("quarvix-server", new_node_script(), 0755),
               file_member("quarvix-updater", "new helper", 0755),
               file_member("data/ca-bundle.pem", "new ca"),
               file_member("stockage/blob", "overwritten?"), file_member("added.txt", "added")});

    EXPECT_EQ(run_helper(apply_command()), 0) << helper_->output() << helper_->errors();

    EXPECT_EQ(read_bytes(install() / "quarvix-server"), new_node_script());
    EXPECT_EQ(fs::status(install() / "quarvix-server").permissions() & fs::perms::mask,
              static_cast<fs::perms>(0755));
    EXPECT_EQ(read_bytes(install() / "quarvix-updater"), "new helper");
    EXPECT_EQ(read_bytes(install() / "data" / "ca-bundle.pem"), "new ca");
    EXPECT_EQ(read_bytes(install() / "stockage" / "blob"), "a blob");
    EXPECT_EQ(read_bytes(install() / "added.txt"), "added");

    std::vector<fs::path> backups(fs::directory_iterator(update_folder_in(temp()) / "backups"), {});
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_NE(read_bytes(backups[0] / "quarvix-server").find("echo 'old'"), std::string::npos);
    EXPECT_EQ(read_bytes(backups[0] / "quarvix-updater"), "old helper");
    EXPECT_FALSE(fs::exists(backups[0] / "stockage"));

    EXPECT_EQ(restarted_node(), "new");
    EXPECT_EQ(lines_of(read_bytes(restarted()))[1], install().string());  // started in it
    EXPECT_TRUE(leftover_temporary_folders().empty());
    EXPECT_FALSE(fs::exists(install() / ".quarvix-update"));
    EXPECT_FALSE(fs::exists(blocked_record()));
    const std::string journal = helper_->output();
    EXPECT_NE(journal.find("[INFO] [UPDATE] Début d'application de la mise à jour 1.2.0."),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("[INFO] [UPDATE] Mise à jour 1.2.0 appliquée. Sauvegarde locale: " +
                           backups[0].string() + "."),
              std::string::npos)
        << journal;
}

// The temporary folders of helpers killed mid-apply go when the next helper starts: an older
// version's, and one whose helper is gone. A folder made since it started, or whose helper still
// runs however long ago it made it, and other names stay.
TEST_F(UpdaterProgram, SweepsTheTemporaryFoldersKilledHelpersLeftWhenItStarts) {
    const std::string prefix = "stockage-update-";
    const auto plant_old_folder = [&](const std::string& name) {
        const fs::path payload = temp() / name / "payload";
        fs::create_directories(payload / "data");
        write_bytes(payload / "quarvix-server", "extracted");
        write_bytes(payload / "data" / "ca-bundle.pem", "extracted");
        test_support::make_old(payload / "data");
        test_support::make_old(payload);
        test_support::make_old(temp() / name);
    };
    // No process has an id that large.
    const std::vector<std::string> leftovers = {
        prefix + support::crypto::random_hex(8),
        prefix + "999999999-" + support::crypto::random_hex(8)};
    for (const std::string& name : leftovers) {
        plant_old_folder(name);
    }
    const std::string still_at_work =
        prefix + std::to_string(::getpid()) + "-" + support::crypto::random_hex(8);
    plant_old_folder(still_at_work);
    const std::string concurrent = prefix + support::crypto::random_hex(8);
    fs::create_directories(temp() / concurrent / "payload");
    test_support::set_last_change(temp() / concurrent,
                                  std::chrono::system_clock::now() + test_support::LEFTOVER_AGE);
    const std::set<std::string> foreign = {prefix + "file", "stockage-updated"};
    test_support::plant_old_file(temp() / (prefix + "file"));
    fs::create_directories(temp() / "stockage-updated" / "payload");
    test_support::make_old(temp() / "stockage-updated");
    write_zip(package(), {file_member("quarvix-server", new_node_script(), 0755)});

    EXPECT_EQ(run_helper(apply_command()), 0) << helper_->output() << helper_->errors();

    EXPECT_EQ(restarted_node(), "new");
    for (const std::string& name : leftovers) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp() / name))) << name;
    }
    EXPECT_TRUE(fs::exists(temp() / concurrent / "payload"));
    EXPECT_TRUE(fs::exists(temp() / still_at_work / "payload" / "quarvix-server"));
    for (const std::string& name : foreign) {
        EXPECT_TRUE(fs::exists(temp() / name)) << name;
    }
    // Its own temporary folder is gone as well.
    const std::vector<fs::path> left = leftover_temporary_folders();
    EXPECT_EQ(std::set<fs::path>(left.begin(), left.end()),
              (std::set<fs::path>{temp() / concurrent, temp() / still_at_work,
                                  temp() / (prefix + "file")}));
}

TEST_F(UpdaterProgram, RefusesHostileArchivesWritesNothingOutsideAndRestartsThePreviousNode) {
    const fs::path outside = scratch_ / "escaped";
    std::string climb;
    for (int i = 0; i < 24; ++i) {
        climb += "../";
    }
    const std::vector<std::vector<ZipMember>> hostile = {
        {file_member("quarvix-server", new_node_script(), 0755),
         file_member(climb + outside.relative_path().string(), "escaped")},
        {file_member("quarvix-server", new_node_script(), 0755),
         file_member(outside.string(), "escaped")},
        {file_member("quarvix-server", new_node_script(), 0755),
         link_member("data", scratch_.path().string()), file_member("data/escaped", "escaped")},
    };
    for (const auto& members : hostile) {
        fs::remove(restarted());
        fs::remove(blocked_record());
        write_zip(package(), members);

        EXPECT_EQ(run_helper(apply_command()), 1) << helper_->output();

        EXPECT_FALSE(fs::exists(outside));
        expect_install_unchanged();
        EXPECT_EQ(restarted_node(), "old");
        EXPECT_TRUE(leftover_temporary_folders().empty());
        ASSERT_TRUE(fs::exists(blocked_record()));
        const support::Json record = support::Json::parse(read_bytes(blocked_record()));
        EXPECT_EQ(record["version"], "1.2.0");
        EXPECT_NE(record["error"].get<std::string>().find("Archive de mise à jour refusée"),
                  std::string::npos);
        // Blocked for a day, not for ever.
        const double in_a_day = support::unix_now() + 24 * 3600;
        EXPECT_NEAR(record["until"].get<double>(), in_a_day, 300.0);
        EXPECT_NE(helper_->output().find("[ERROR] [UPDATE] Échec de la mise à jour automatique: "
                                         "Archive de mise à jour refusée"),
                  std::string::npos)
            << helper_->output();
    }
}

// Under launchd the job's node is the only one: the helper writes the file the job watches and
// starts no node itself, after a whole apply and after a failed one alike. The restart command
// names a program that does not exist, so that any start the helper tried would fail it.
TEST_F(UpdaterProgram, UnderLaunchdWritesTheJobsWatchedFileInsteadOfStartingANode) {
    struct Case {
        const char* what;
        std::vector<ZipMember> members;
        int status;
    };
    const std::vector<Case> cases = {
        {"a whole apply",
         {file_member("quarvix-server", new_node_script(), 0755),
          file_member("quarvix-updater", "new helper", 0755)},
         0},
        {"an archive refused, the previous version kept",
         {file_member("quarvix-server", new_node_script(), 0755),
          file_member("../../escaped", "escaped")},
         1},
    };
    const fs::path watched = scratch_ / "launchd" / "relance";
    fs::create_directories(watched.parent_path());
    std::vector<std::string> command = apply_command();
    const auto restart = std::find(command.begin(), command.end(), "--restart-executable");
    ASSERT_NE(restart, command.end());
    *(restart + 1) = (scratch_ / "no-such-node").string();
    for (const Case& c : cases) {
        fs::remove(watched);
        fs::remove(blocked_record());
        write_zip(package(), c.members);
        helper_ = std::make_unique<ChildProgram>(
            command,
            program_environment(temp(), {std::string("QUARVIX_LAUNCHD_RESTART_FILE=") +
                                         watched.string()}),
            scratch_.path());
        EXPECT_EQ(helper_->wait_for_exit(120s), c.status)
            << c.what << "\n" << helper_->output() << helper_->errors();
        ASSERT_TRUE(fs::exists(watched)) << c.what;
        EXPECT_TRUE(read_bytes(watched).starts_with("1.2.0 ")) << c.what;
        EXPECT_EQ(helper_->output().find("Démarrage impossible"), std::string::npos)
            << c.what << ": the helper tried to start a node\n" << helper_->output();
    }

    // The same helper started without the job's file does try to start the node.
    write_zip(package(), cases[0].members);
    helper_ = std::make_unique<ChildProgram>(command, program_environment(temp()), scratch_.path());
    EXPECT_EQ(helper_->wait_for_exit(120s), 1);
    EXPECT_NE(helper_->output().find("Démarrage impossible"), std::string::npos)
        << helper_->output();
}

// A job whose file is not an absolute path is refused rather than guessed at: no file is
// written where the helper happens to stand, and no node is started beside the job's.
TEST_F(UpdaterProgram, UnderLaunchdARelativeWatchedFileIsRefused) {
    write_zip(package(), {file_member("quarvix-server", new_node_script(), 0755)});
    std::vector<std::string> command = apply_command();
    const auto restart = std::find(command.begin(), command.end(), "--restart-executable");
    ASSERT_NE(restart, command.end());
    *(restart + 1) = (scratch_ / "no-such-node").string();
    helper_ = std::make_unique<ChildProgram>(
        command, program_environment(temp(), {"QUARVIX_LAUNCHD_RESTART_FILE=relance"}),
        scratch_.path());
    EXPECT_EQ(helper_->wait_for_exit(120s), 1);
    EXPECT_FALSE(fs::exists(scratch_ / "relance"));
    EXPECT_NE(helper_->output().find("doit être un chemin absolu"), std::string::npos)
        << helper_->output();
    EXPECT_EQ(helper_->output().find("Démarrage impossible"), std::string::npos)
        << helper_->output();
}

TEST_F(UpdaterProgram, PutsBackACopyThatFailedPartWayAndRestartsThePreviousNode) {
    // "zz-conflict" is a folder in the install and a file in the package: the copy fails there,
    // after the node and the CA bundle were replaced and "added.txt" was brought in.
    fs::create_directories(install() / "zz-conflict");
    write_bytes(install() / "zz-conflict" / "inside", "kept");
    write_zip(package(),
              {file_member("added.txt", "added"), file_member("data/ca-bundle.pem", "new ca"),
               file_member("quarvix-server", new_node_script(), 0755),
               file_member("zz-conflict", "a file")});

    EXPECT_EQ(run_helper(apply_command()), 1) << helper_->output();

    expect_install_unchanged();
    EXPECT_EQ(read_bytes(install() / "zz-conflict" / "inside"), "kept");
    EXPECT_EQ(restarted_node(), "old");
    ASSERT_TRUE(fs::exists(blocked_record()));
    EXPECT_EQ(support::Json::parse(read_bytes(blocked_record()))["version"], "1.2.0");
    const std::string journal = helper_->output();
    for (const std::string& line :
         {std::string("[ERROR] [UPDATE] Échec de la mise à jour automatique: "),
          std::string("[INFO] [UPDATE] Élément restauré depuis la sauvegarde "),
          std::string(": quarvix-server"), std::string(": data"),
          std::string("[INFO] [UPDATE] Élément apporté par la mise à jour retiré: added.txt"),
          std::string("[WARNING] [UPDATE] Version 1.2.0 bloquée"),
          std::string("[INFO] [UPDATE] Redémarrage de la version précédente du logiciel.")}) {
        EXPECT_NE(journal.find(line), std::string::npos) << line << "\n" << journal;
    }
    EXPECT_TRUE(leftover_temporary_folders().empty());
    EXPECT_FALSE(fs::exists(install() / ".quarvix-update"));
}

// What a kill or a power cut part-way through an earlier apply leaves: its record at stage
// "copying", the cut apply's node already copied and a file it brought, the rest still old.
// The helper settles that first, so that its own apply backs up the previous version, whole.
TEST_F(UpdaterProgram, RollsBackAnApplyCutPartWayBeforeItsOwn) {
    const fs::path apply_folder = install() / ".quarvix-update";
    fs::create_directories(apply_folder / "backup" / "data");
    write_recording_script(apply_folder / "backup" / "quarvix-server", restarted(), "old");
    write_bytes(apply_folder / "backup" / "quarvix-updater", "old helper");
    write_bytes(apply_folder / "backup" / "data" / "ca-bundle.pem", "old ca");
    write_bytes(apply_folder / "apply.json",
                R"({"version": "1.1.0", "stage": "copying", "entries": [
                    {"name": "brought-by-cut.txt", "existed_before": false},
                    {"name": "data", "existed_before": true},
                    {"name": "quarvix-server", "existed_before": true},
                    {"name": "quarvix-updater", "existed_before": true}]})");
    write_bytes(install() / "brought-by-cut.txt", "cut");
    write_script(install() / "quarvix-server", "echo 'cut 1.1.0'\n");
    write_zip(package(), {file_member("quarvix-server", new_node_script(), 0755),
                          file_member("quarvix-updater", "new helper", 0755)});

    EXPECT_EQ(run_helper(apply_command()), 0) << helper_->output() << helper_->errors();

    const std::string journal = helper_->output();
    const std::size_t settled = journal.find(
        "[WARNING] [UPDATE] Mise à jour 1.1.0 interrompue: la version précédente a été "
        "restaurée.");
    ASSERT_NE(settled, std::string::npos) << journal;
    EXPECT_LT(settled, journal.find("Début d'application de la mise à jour 1.2.0.")) << journal;
    EXPECT_FALSE(fs::exists(install() / "brought-by-cut.txt"));
    EXPECT_EQ(read_bytes(install() / "data" / "ca-bundle.pem"), "old ca");
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), new_node_script());
    EXPECT_FALSE(fs::exists(apply_folder));
    // The backup of this apply holds the previous node, not the cut one.
    std::vector<fs::path> backups(fs::directory_iterator(update_folder_in(temp()) / "backups"), {});
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_NE(read_bytes(backups[0] / "quarvix-server").find("echo 'old'"), std::string::npos);
    EXPECT_EQ(restarted_node(), "new");
}

// An apply folder whose record names an entry outside the install directory is disk input
// that cannot be trusted: the helper leaves it and everything else as it stands, applies
// nothing over it, and starts the previous node again.
TEST_F(UpdaterProgram, LeavesARecordItCannotTrustAsItStandsAndAppliesNothing) {
    const fs::path outside = scratch_ / "escaped";
    write_bytes(outside, "outside");
    const fs::path apply_folder = install() / ".quarvix-update";
    fs::create_directories(apply_folder / "backup");
    const std::string record =
        R"({"version": "1.1.0", "stage": "copying", "entries": [
            {"name": "../escaped", "existed_before": false}]})";
    write_bytes(apply_folder / "apply.json", record);
    write_zip(package(), {file_member("quarvix-server", new_node_script(), 0755)});

    EXPECT_EQ(run_helper(apply_command()), 1) << helper_->output();

    expect_install_unchanged();
    EXPECT_EQ(read_bytes(outside), "outside");
    EXPECT_EQ(read_bytes(apply_folder / "apply.json"), record);
    EXPECT_EQ(restarted_node(), "old");
    const std::string journal = helper_->output();
    for (const std::string& line :
         {std::string("[ERROR] [UPDATE] Mise à jour interrompue laissée en l'état: "
                      "enregistrement "),
          std::string("[ERROR] [UPDATE] Échec de la mise à jour automatique: Une mise à jour "
                      "précédente n'est pas terminée")}) {
        EXPECT_NE(journal.find(line), std::string::npos) << line << "\n" << journal;
    }
}

// Another account (root running the node once by hand, say) created the update folder under
// the name every user once shared: it no longer stands in the way of this user's updates, in
// the temporary directory or in a service's state directory.
TEST_F(UpdaterProgram, AFolderAnotherAccountCreatedDoesNotStopTheUpdate) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another account needs root";
    }
    const fs::path shared = temp() / "quarvix-updater";
    fs::create_directories(shared / "backups");
    for (const fs::path& folder : {shared, shared / "backups"}) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path state = scratch_ / "state";
    fs::create_directories(state);
    struct LocationCase {
        std::vector<std::string> environment;
        fs::path update_folder;
    };
    for (const LocationCase& c :
         {LocationCase{{}, update_folder_in(temp())},
          LocationCase{{"STATE_DIRECTORY=" + state.string()}, state / "quarvix-updater"}}) {
        fs::remove(restarted());
        write_zip(package(), {file_member("quarvix-server", new_node_script(), 0755)});
        helper_ = std::make_unique<ChildProgram>(
            apply_command(), program_environment(temp(), c.environment), scratch_.path());
        ASSERT_EQ(helper_->wait_for_exit(120s), 0) << helper_->output();

        EXPECT_EQ(restarted_node(), "new") << c.update_folder;
        EXPECT_EQ(
            std::vector<fs::path>(fs::directory_iterator(c.update_folder / "backups"), {}).size(),
            1u)
            << c.update_folder;
        EXPECT_EQ(fs::status(c.update_folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(shared / "backups"));
        write_recording_script(install() / "quarvix-server", restarted(), "old");
    }
}

// Another account took the user's own name in the temporary directory: the helper, given the
// node's update folder ("--updates-dir") or left to find one itself, keeps its backup in the
// user's private folder and the update goes on; a folder named on the command line is checked
// all the same.
TEST_F(UpdaterProgram, AnUpdateFolderTakenByAnotherAccountGivesWayToThePrivateOne) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another account needs root";
    }
    const fs::path taken = update_folder_in(temp());
    fs::create_directories(taken);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    fs::permissions(taken, fs::perms::owner_all, fs::perm_options::replace);
    // HOME is the test's temporary directory (program_environment).
    const fs::path private_folder = temp() / ".local" / "state" / "quarvix-updater";
    const fs::path named = scratch_ / "node-updates";
    struct FolderCase {
        std::string label;
        std::vector<std::string> extra_arguments;
        fs::path update_folder;
        bool journals_the_switch;
    };
    for (const FolderCase& c :
         {FolderCase{"the helper finds the private folder itself", {}, private_folder, true},
          FolderCase{
              "the node names its folder", {"--updates-dir", named.string()}, named, false}}) {
        SCOPED_TRACE(c.label);
        fs::remove(restarted());
        write_zip(package(), {file_member("quarvix-server", new_node_script(), 0755)});
        std::vector<std::string> command = apply_command();
        command.insert(command.end(), c.extra_arguments.begin(), c.extra_arguments.end());

        ASSERT_EQ(run_helper(command), 0) << helper_->output() << helper_->errors();

        EXPECT_EQ(restarted_node(), "new");
        EXPECT_EQ(
            std::vector<fs::path>(fs::directory_iterator(c.update_folder / "backups"), {}).size(),
            1u);
        EXPECT_EQ(fs::status(c.update_folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(taken)) << "the other account's folder is left alone";
        const std::string line =
            "[WARNING] [UPDATE] Dossier de mise à jour refusé (il appartient à un autre "
            "utilisateur) : " +
            taken.string() + ". Les mises à jour passent par le dossier privé " +
            private_folder.string() + ".";
        EXPECT_EQ(helper_->output().find(line) != std::string::npos, c.journals_the_switch)
            << helper_->output();
        write_recording_script(install() / "quarvix-server", restarted(), "old");
    }

    // A folder on the command line that another account owns is refused like any other: the
    // apply fails before it touches the install directory.
    fs::remove(restarted());
    std::vector<std::string> command = apply_command();
    command.insert(command.end(), {"--updates-dir", taken.string()});
    EXPECT_EQ(run_helper(command), 1);
    EXPECT_NE(helper_->output().find("Dossier de mise à jour refusé (il appartient à un autre "
                                     "utilisateur)"),
              std::string::npos)
        << helper_->output();
    expect_install_unchanged();
    EXPECT_TRUE(fs::is_empty(taken));
}

TEST_F(UpdaterProgram, RefusesAPackageWhoseNameIsNotZip) {
    const fs::path tarball = scratch_ / "serveur-stockage-1.2.0-linux-x86_64.tar.gz";
    write_zip(tarball, {file_member("quarvix-server", new_node_script(), 0755)});

    EXPECT_EQ(run_helper(apply_command(0, tarball)), 1);

    EXPECT_NE(helper_->output().find("Seules les archives ZIP sont supportées pour la mise à "
                                     "jour automatique."),
              std::string::npos)
        << helper_->output();
    expect_install_unchanged();
    EXPECT_EQ(restarted_node(), "old");
}

TEST_F(UpdaterProgram, TouchesNothingWhileTheNodeRuns) {
    write_zip(package(), {file_member("quarvix-server", new_node_script(), 0755)});
    const fs::path release = scratch_ / "release-node";
    ChildProgram node(
        {"/bin/sh", "-c", "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done"},
        program_environment(temp()), scratch_.path());

    ChildProgram helper(apply_command(node.pid()), program_environment(temp()), scratch_.path());
    ASSERT_TRUE(wait_until([&] {
        return helper.output().find("Début d'application") != std::string::npos;
    })) << helper.output();
    // However long it has waited by now, the node is still there: nothing may have changed.
    EXPECT_FALSE(helper.wait_for_exit(0ms).has_value());
    expect_install_unchanged();

    write_bytes(release, "");
    ASSERT_EQ(node.wait_for_exit(30s), 0);
    EXPECT_EQ(helper.wait_for_exit(120s), 0) << helper.output();
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), new_node_script());
    EXPECT_EQ(restarted_node(), "new");
}

TEST_F(UpdaterProgram, MalformedCommandLinesEndWithStatusTwo) {
    const std::string binary = QUARVIX_UPDATER_BINARY;
    const std::string pkg = package().string();
    const std::string dir = install().string();
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {binary},
             {binary, "install", "--package", pkg},
             {binary, "apply", "--version", "1.2.0", "--parent-pid", "0", "--install-dir", dir},
             {binary, "apply", "--package", pkg, "--version", "1.2.0", "--parent-pid", "douze",
              "--install-dir", dir},
             {binary, "apply", "--package", pkg, "--version", "1.2.0", "--parent-pid", "0",
              "--install-dir", dir, "--force"},
         }) {
        EXPECT_EQ(run_helper(command), 2) << command.size();
        EXPECT_FALSE(helper_->errors().empty());
        EXPECT_NE(helper_->errors().find("apply"), std::string::npos) << helper_->errors();
    }
    expect_install_unchanged();
    EXPECT_FALSE(fs::exists(restarted()));
}

}  // namespace
}  // namespace update_test

#endif  // QUARVIX_UPDATER_BINARY
