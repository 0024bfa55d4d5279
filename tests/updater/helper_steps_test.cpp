// The update helper's steps one by one: the wait, the payload root, the backup, the copy, the
// dependency step, the restart command, and putting back what a failed copy touched.
#include "updater/helper_steps.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "update_fixtures.hpp"
#include "updater/update_log.hpp"
#include "updater/update_paths.hpp"
#include "updater/update_recovery.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own scratch folder with empty install and payload folders side
// by side. The update locations point into the same scratch folder and the log goes to a string
// stream, so a test can check both what a step left on disk and what it wrote to the log.
class HelperSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(install());
        fs::create_directories(payload());
        updater::use_update_locations(scratch_ / "updates", {});
        updater::set_update_log_stream(&log_);
    }
    // The stream is a member of the fixture and is destroyed after this runs, so the updater must
    // let go of its pointer here or it would be left dangling.
    void TearDown() override { updater::set_update_log_stream(nullptr); }

    fs::path install() const { return scratch_ / "install"; }
    fs::path payload() const { return scratch_ / "payload"; }
    // Makes the parent folders first, so a test can name a nested file such as data/extra/more.pem
    // in one call.
    static void put(const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        write_bytes(file, content);
    }

    // Temporary copies left anywhere under `root`.
    static std::vector<fs::path> copy_leftovers(const fs::path& root) {
        std::vector<fs::path> found;
        // The walk is recursive because a temporary copy may be left beside a nested file, not
        // just at the top. The prefix is matched against the last path component alone, so the
        // folders above an entry do not count.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.path().filename().string().starts_with("qvix-copy-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    ScratchDir scratch_;
    std::ostringstream log_;
};

TEST_F(HelperSteps, WaitsOnlyForAProcessThatStillExists) {
    // Neither 0 nor a negative number is the id of a single process, so both calls have to come
    // back without an exception.
    updater::_wait_for_process_exit(0);
    updater::_wait_for_process_exit(-4);

    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    // The child has to be collected before the wait is tried: an exited child that nobody has
    // waited for keeps its id as a zombie and could still look alive.
    int status = 0;
    ::waitpid(child, &status, 0);
    updater::_wait_for_process_exit(child);  // gone: returns at once

    try {
        // The test's own process cannot end while it is waiting for itself, so the limit of 1
        // second is certain to run out and the message has to carry this very id.
        updater::_wait_for_process_exit(::getpid(), 1);
        FAIL() << "waited past the limit";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Le processus parent " + std::to_string(::getpid()) +
                                                 " ne s'est pas arrêté dans le délai imparti.");
    }
}

TEST_F(HelperSteps, FindsThePayloadRoot) {
    struct RootCase {
        std::vector<std::string> files;
        std::string expected;  // relative to the extraction root; "!" for none
    };
    for (const RootCase& c : {
             // Either program at the top settles it: here the deeper copy in sub is ignored, and
             // in the next case the updater alone is enough.
             RootCase{{"quarvix-server", "sub/quarvix-server"}, "."},
             RootCase{{"README", "quarvix-updater"}, "."},
             RootCase{{"serveur-1.2.0/quarvix-server", "serveur-1.2.0/data/ca-bundle.pem"},
                      "serveur-1.2.0"},
             RootCase{{"a/b/quarvix-server", "a/quarvix-updater"}, "a/b"},
             RootCase{{"z/quarvix-server", "a/quarvix-server"}, "a"},
             RootCase{{"tools/quarvix-updater"}, "tools"},
             RootCase{{"notes.txt", "data/ca-bundle.pem"}, "!"},
         }) {
        const fs::path root = scratch_ / "extracted";
        // The cases share one folder, so files of the previous case would otherwise be found by
        // the next one.
        fs::remove_all(root);
        for (const std::string& file : c.files) {
            put(root / file, "x");
        }
        if (c.expected == "!") {
            try {
                updater::_locate_payload_root(root);
                FAIL() << "found a payload in " << c.files.front();
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), updater::NO_PAYLOAD_MESSAGE);
            }
            continue;
        }
        // Path comparison works on the components as written, so root / "." would not equal root;
        // the "." case is therefore compared with root itself.
        EXPECT_EQ(updater::_locate_payload_root(root), c.expected == "." ? root : root / c.expected)
            << c.files.front();
    }
}

TEST_F(HelperSteps, BacksUpWhatThePayloadReplacesAndCopiesItIn) {
    put(install() / "quarvix-server", "old node");
    // The installed file gets 0700 and the new one 0755, so the checks below can tell whose
    // permission bits ended up in the backup and whose in the install folder.
    fs::permissions(install() / "quarvix-server", static_cast<fs::perms>(0700),
                    fs::perm_options::replace);
    put(install() / "data" / "ca-bundle.pem", "old ca");
    // This file is absent from the payload. It shows that the backup takes the whole data folder
    // and that the copy merges into it instead of replacing it.
    put(install() / "data" / "local.pem", "owner's own");
    put(install() / "stockage" / "blob", "blob");
    put(install() / "notes.txt", "kept");

    put(payload() / "quarvix-server", "new node");
    fs::permissions(payload() / "quarvix-server", static_cast<fs::perms>(0755),
                    fs::perm_options::replace);
    put(payload() / "data" / "ca-bundle.pem", "new ca");
    put(payload() / "data" / "extra" / "more.pem", "more");
    // The same path exists on both sides with different content, so a copy that did not skip this
    // name would show up as "hostile" in the install folder.
    put(payload() / "stockage" / "blob", "hostile");
    put(payload() / ".git" / "HEAD", "ref");
    put(payload() / "added.txt", "new file");

    // The backup has to come before the copy, since it reads the installed files that the copy
    // then overwrites.
    const fs::path backup = updater::_backup_current_files(install(), payload());
    std::vector<updater::TouchedEntry> touched;
    updater::_copy_payload_tree(payload(), install(), &touched);

    // The backup: whole installed entries of the names the payload brings, nothing else, in
    // an owner-only folder of the install directory's own file system.
    EXPECT_EQ(backup, install() / ".quarvix-update" / "backup");
    EXPECT_EQ(fs::status(install() / ".quarvix-update").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(read_bytes(backup / "quarvix-server"), "old node");
    EXPECT_EQ(fs::status(backup / "quarvix-server").permissions() & fs::perms::mask,
              static_cast<fs::perms>(0700));
    EXPECT_EQ(read_bytes(backup / "data" / "local.pem"), "owner's own");
    EXPECT_FALSE(fs::exists(backup / "stockage"));
    EXPECT_FALSE(fs::exists(backup / "notes.txt"));
    // Nothing was installed under this name, so there is nothing to save. Undoing it means
    // removing the file, which is why existed_before is false for it below.
    EXPECT_FALSE(fs::exists(backup / "added.txt"));

    // The copy: files replaced with their bits, folders merged, preserved names untouched.
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), "new node");
    EXPECT_EQ(fs::status(install() / "quarvix-server").permissions() & fs::perms::mask,
              static_cast<fs::perms>(0755));
    EXPECT_EQ(read_bytes(install() / "data" / "ca-bundle.pem"), "new ca");
    EXPECT_EQ(read_bytes(install() / "data" / "local.pem"), "owner's own");
    EXPECT_EQ(read_bytes(install() / "data" / "extra" / "more.pem"), "more");
    EXPECT_EQ(read_bytes(install() / "stockage" / "blob"), "blob");
    EXPECT_FALSE(fs::exists(install() / ".git"));
    EXPECT_EQ(read_bytes(install() / "notes.txt"), "kept");
    EXPECT_EQ(read_bytes(install() / "added.txt"), "new file");

    EXPECT_TRUE(copy_leftovers(install()).empty());

    // Once done, the backup is kept in a folder named after the UTC time.
    const fs::path kept = updater::_new_backup_folder();
    EXPECT_EQ(kept.parent_path(), scratch_ / "updates" / "backups");
    // Only the length is checked, because the name itself depends on when the test runs.
    EXPECT_EQ(kept.filename().string().size(), 14u);

    // The list holds top-level names in sorted order: data stands for everything copied beneath
    // it, and the skipped stockage and .git do not appear.
    ASSERT_EQ(touched.size(), 3u);
    EXPECT_EQ(touched[0].name, "added.txt");
    EXPECT_FALSE(touched[0].existed_before);
    EXPECT_EQ(touched[1].name, "data");
    EXPECT_TRUE(touched[1].existed_before);
    EXPECT_EQ(touched[2].name, "quarvix-server");
    EXPECT_TRUE(touched[2].existed_before);
}

TEST_F(HelperSteps, AFailedCopyIsPutBackFromTheBackup) {
    put(install() / "quarvix-server", "old node");
    put(install() / "data" / "ca-bundle.pem", "old ca");
    // A folder here and a file of the same name in the payload make the copy fail. The name sorts
    // last, so the other three entries have already been copied by then.
    put(install() / "zz-conflict" / "inside", "a folder where the payload has a file");
    put(payload() / "added.txt", "new file");
    put(payload() / "data" / "ca-bundle.pem", "new ca");
    put(payload() / "data" / "new.pem", "new");
    put(payload() / "quarvix-server", "new node");
    put(payload() / "zz-conflict", "a file");

    const fs::path backup = updater::_backup_current_files(install(), payload());
    std::vector<updater::TouchedEntry> touched;
    EXPECT_THROW(updater::_copy_payload_tree(payload(), install(), &touched), fs::filesystem_error);
    // All four names are listed, including zz-conflict whose copy failed, so the restore also
    // covers the entry that was being worked on.
    ASSERT_EQ(touched.size(), 4u);
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), "new node");  // half-way: a mix

    EXPECT_EQ(updater::restore_touched_entries(install(), backup, touched), 0);

    EXPECT_EQ(read_bytes(install() / "quarvix-server"), "old node");
    EXPECT_EQ(read_bytes(install() / "data" / "ca-bundle.pem"), "old ca");
    // The data folder existed before, but new.pem did not. Its absence shows that restoring a
    // folder also drops what the copy added inside it, rather than laying the old files over the
    // new.
    EXPECT_FALSE(fs::exists(install() / "data" / "new.pem"));
    EXPECT_FALSE(fs::exists(install() / "added.txt"));
    EXPECT_EQ(read_bytes(install() / "zz-conflict" / "inside"),
              "a folder where the payload has a file");
    EXPECT_TRUE(copy_leftovers(install()).empty());
    const std::string journal = log_.str();
    EXPECT_NE(journal.find("Élément restauré depuis la sauvegarde " + backup.string() +
                           ": quarvix-server"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("Élément apporté par la mise à jour retiré: added.txt"),
              std::string::npos)
        << journal;
}

// The apply folder holds the record a later start acts on: a package cannot bring one, and an
// apply never makes its rollback copy over an earlier one that is still there.
TEST_F(HelperSteps, TheApplyFolderIsNeitherCopiedNorMadeOverAnother) {
    put(install() / "quarvix-server", "old node");
    put(payload() / "quarvix-server", "new node");
    // The payload brings its own apply folder, with a record and a backup, to show that neither
    // reaches the install folder.
    put(payload() / ".quarvix-update" / "apply.json",
        R"({"version": "6.6.6", "stage": "copying", "entries": []})");
    put(payload() / ".quarvix-update" / "backup" / "quarvix-server", "forged");

    const std::vector<updater::TouchedEntry> planned =
        updater::_payload_entries(install(), payload());
    // The payload has two top-level names but just one is planned, as the apply folder is left out
    // before anything is copied.
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].name, "quarvix-server");
    EXPECT_TRUE(planned[0].existed_before);

    const fs::path backup = updater::_backup_current_files(install(), payload());
    try {
        // The first backup is still in place, so the second call must throw. Had it gone ahead
        // after a partial copy, new files could have been saved as the old ones.
        updater::_backup_current_files(install(), payload());
        FAIL() << "a second rollback copy was made over the first";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Une mise à jour précédente n'est pas terminée"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(read_bytes(backup / "quarvix-server"), "old node");

    updater::_copy_payload_tree(payload(), install());
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), "new node");
    EXPECT_FALSE(fs::exists(install() / ".quarvix-update" / "apply.json"));
    // If the payload's folder had been merged in, this would read "forged" and a rollback would
    // install that content.
    EXPECT_EQ(read_bytes(install() / ".quarvix-update" / "backup" / "quarvix-server"), "old node");
}

TEST_F(HelperSteps, TheDependencyStepRunsOnlyWithAnInterpreterAndARequirementsFile) {
    const fs::path record = scratch_ / "installer-ran";
    const fs::path interpreter = scratch_ / "python";
    write_recording_script(interpreter, record, "installer");

    // Each of these two calls lacks one of the two conditions, first the requirements file and
    // then the interpreter. The single check for the record afterwards covers both.
    updater::_install_dependencies_if_needed(interpreter, install());  // no requirements.txt
    put(install() / "requirements.txt", "requests\n");
    updater::_install_dependencies_if_needed(std::nullopt, install());
    EXPECT_FALSE(fs::exists(record));

    updater::_install_dependencies_if_needed(interpreter, install());
    ASSERT_TRUE(fs::exists(record));
    // The whole list is compared in order: the label, the install folder, then the pip arguments,
    // with requirements.txt named without a folder.
    EXPECT_EQ(lines_of(read_bytes(record)),
              (std::vector<std::string>{"installer", install().string(), "-m", "pip", "install",
                                        "-r", "requirements.txt"}));
    EXPECT_TRUE(log_.str().empty()) << log_.str();
}

TEST_F(HelperSteps, AnInstallerThatCannotStartOrRunsTooLongIsOnlyAWarning) {
    put(install() / "requirements.txt", "requests\n");
    // Neither failure in this test may throw: the step reports it in the log and returns, so the
    // caller can carry on.
    updater::_install_dependencies_if_needed(scratch_ / "no-such-python", install());
    EXPECT_NE(log_.str().find("[WARNING] [UPDATE] Installation automatique des dépendances "
                              "ignorée: Démarrage impossible de"),
              std::string::npos)
        << log_.str();

    // Emptied so that the second search cannot be satisfied by the first warning, which begins
    // with the same words.
    log_.str("");
    const fs::path slow = scratch_ / "slow-python";
    // With exec the sleep takes the place of the shell, so the process that was started is the one
    // that overruns; 60 seconds is far beyond the limit of 1.
    write_script(slow, "exec sleep 60\n");
    updater::_install_dependencies_if_needed(slow, install(), std::chrono::seconds(1));
    EXPECT_NE(log_.str().find("[WARNING] [UPDATE] Installation automatique des dépendances "
                              "ignorée: délai de 1 s dépassé."),
              std::string::npos)
        << log_.str();
}

TEST_F(HelperSteps, TheRestartCommandPrefersTheExecutable) {
    using Paths = std::optional<fs::path>;
    EXPECT_EQ(updater::_restart_command(Paths("/usr/bin/python3"), Paths("/i/web.py"),
                                        Paths("/i/quarvix-server")),
              (std::vector<std::string>{"/i/quarvix-server"}));
    // An empty path counts as no executable, so the choice falls to the interpreter followed by
    // the script.
    EXPECT_EQ(
        updater::_restart_command(Paths("/usr/bin/python3"), Paths("/i/web.py"), Paths(fs::path())),
        (std::vector<std::string>{"/usr/bin/python3", "/i/web.py"}));
    // Half a pair is not enough, whichever half is missing, and two empty paths are treated like
    // two absent ones.
    for (const auto& [python, script] :
         {std::pair{Paths("/usr/bin/python3"), Paths()}, std::pair{Paths(), Paths("/i/web.py")},
          std::pair{Paths(fs::path()), Paths(fs::path())}}) {
        try {
            updater::_restart_command(python, script, std::nullopt);
            FAIL() << "a restart command was made without one";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), updater::NO_RESTART_COMMAND_MESSAGE);
        }
    }
}

}  // namespace
}  // namespace update_test
