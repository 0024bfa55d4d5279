// Where the update folders lie: the service's own directories first, else a folder of the
// user's own in the temporary directory, or the user's private folder when another account has
// taken that name; and the checks that keep another account out of them.
#include "updater/update_paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "update_fixtures.hpp"
#include "updater/update_log.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

// The sources are aggregates filled by position: state directories, runtime directory, temporary
// directory, user id, then, where a case gives them, XDG_STATE_HOME and HOME. A case that stops
// after the user id leaves the last two at their defaults.
struct FolderCase {
    std::string label;
    updater::UpdateFolderSources sources;
    fs::path expected;
};

class DefaultUpdateFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DefaultUpdateFolder, BelongsToTheNodesUserAlone) {
    const FolderCase& c = GetParam();
    EXPECT_EQ(updater::_default_updates_dir(c.sources), c.expected) << c.label;
}

// The order of preference is state directory, runtime directory, temporary directory. Only the
// temporary directory gets the user id in the name: "/tmp" with "998" gives
// "/tmp/quarvix-updater-998", while "/var/lib/a:/var/lib/b" is cut at the colon and gives
// "/var/lib/a/quarvix-updater", with no id.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultUpdateFolder,
    ::testing::Values(FolderCase{"temporary directory, named after the user",
                                 {"", "", "/tmp", "1000"},
                                 "/tmp/quarvix-updater-1000"},
                      FolderCase{"root gets a folder of its own too",
                                 {"", "", "/tmp", "0"},
                                 "/tmp/quarvix-updater-0"},
                      FolderCase{"the service's state directory",
                                 {"/var/lib/quarvix-server", "/run/quarvix-server", "/tmp", "998"},
                                 "/var/lib/quarvix-server/quarvix-updater"},
                      FolderCase{"the first of several state directories",
                                 {"/var/lib/a:/var/lib/b", "", "/tmp", "998"},
                                 "/var/lib/a/quarvix-updater"},
                      FolderCase{"the runtime directory when there is no state directory",
                                 {"", "/run/quarvix-server", "/tmp", "998"},
                                 "/run/quarvix-server/quarvix-updater"},
                      FolderCase{"a relative directory is not the service's",
                                 {"var/lib/x", "", "/tmp", "998"},
                                 "/tmp/quarvix-updater-998"},
                      FolderCase{"no user id (Windows): the per-user temporary directory",
                                 {"", "", "C:/Users/a/AppData/Local/Temp", ""},
                                 "C:/Users/a/AppData/Local/Temp/quarvix-updater"}));

// The checks themselves still hold in the chosen folder: one that another account owns is
// refused (and stays untouched) rather than used.
TEST(UpdateFolderChecks, AFolderOwnedByAnotherAccountIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another account needs root";
    }
    ScratchDir scratch;
    const fs::path updates = scratch / "updates";
    fs::create_directories(updates);
    // Any id other than root's own serves here; what counts is that the owner differs from the
    // user running the test.
    ASSERT_EQ(::chown(updates.c_str(), 65534, 65534), 0);
    // Set explicitly, so the umask has no say in the mode that the last check compares.
    fs::permissions(updates, static_cast<fs::perms>(0755), fs::perm_options::replace);
    // The locations are process-wide and stay set after this test, so a later test in the same
    // process no longer sees a folder chosen from the environment.
    updater::use_update_locations(updates, {});

    // The refusal concerns the parent: "downloads" does not exist yet, and the folder that would
    // hold it belongs to someone else. The two checks below show that the refusal comes before
    // anything is created or any mode is tightened.
    EXPECT_THROW(updater::_ensure_dir(updater::DOWNLOADS_DIR()), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(updates / "downloads"));
    EXPECT_EQ(fs::status(updates).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

// An expected value of nullopt means that there is no private folder to fall back on, which is
// different from an empty path.
struct PrivateFolderCase {
    std::string label;
    updater::UpdateFolderSources sources;
    std::optional<fs::path> expected;
};

class PrivateUpdateFolder : public ::testing::TestWithParam<PrivateFolderCase> {};

TEST_P(PrivateUpdateFolder, LiesInTheUsersOwnStateFolder) {
    const PrivateFolderCase& c = GetParam();
    EXPECT_EQ(updater::_private_updates_dir(c.sources), c.expected) << c.label;
}

// XDG_STATE_HOME gets the folder name directly, while HOME first gets ".local/state". A relative
// value counts as not set: "etat" falls through to HOME, and a relative HOME, "a", leaves nothing.
// The service case has a usable HOME and still expects none, so the state directory alone settles
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, PrivateUpdateFolder,
    ::testing::Values(
        PrivateFolderCase{"XDG_STATE_HOME first",
                          {"", "", "/tmp", "1000", "/home/a/etat", "/home/a"},
                          "/home/a/etat/quarvix-updater"},
        PrivateFolderCase{"else the state folder of HOME",
                          {"", "", "/tmp", "1000", "", "/home/a"},
                          "/home/a/.local/state/quarvix-updater"},
        PrivateFolderCase{"a relative XDG_STATE_HOME is passed over",
                          {"", "", "/tmp", "1000", "etat", "/home/a"},
                          "/home/a/.local/state/quarvix-updater"},
        PrivateFolderCase{
            "no absolute HOME: none", {"", "", "/tmp", "1000", "", "a"}, std::nullopt},
        PrivateFolderCase{"a service's own folder needs none",
                          {"/var/lib/quarvix-server", "", "/tmp", "998", "", "/home/a"},
                          std::nullopt},
        PrivateFolderCase{"Windows's per-user temporary directory needs none",
                          {"", "", "C:/Users/a/AppData/Local/Temp", "", "", "C:/Users/a"},
                          std::nullopt}));

// What stands at the usual name decides, on disk, between the usual folder and the private one.
class UpdateFolderChoice : public ::testing::Test {
  protected:
    // The user id is the process's real one because ownership is compared with what is on disk.
    // The XDG value stays empty so that the private folder comes from HOME, which is the path
    // private_folder() spells out. Nothing is planted at the usual name yet.
    void SetUp() override {
        fs::create_directories(temp());
        fs::create_directories(home());
        sources_ = {"", "", temp(), std::to_string(::geteuid()), "", home().string()};
    }

    fs::path temp() const { return scratch_ / "tmp"; }
    fs::path home() const { return scratch_ / "home"; }
    fs::path usual() const { return update_folder_in(temp()); }
    fs::path private_folder() const { return home() / ".local" / "state" / "quarvix-updater"; }

    ScratchDir scratch_;
    updater::UpdateFolderSources sources_;
};

TEST_F(UpdateFolderChoice, TheUsualFolderUnlessSomethingThisUserCannotUseHoldsItsName) {
    // Only root can give a folder away. For other users the last case plants a folder of their
    // own, and so expects the usual folder and no notice.
    const bool root = ::geteuid() == 0;
    struct ChoiceCase {
        std::string label;
        std::function<void(const fs::path& usual)> plant;  // what stands at the usual name
        bool private_folder_taken;
        std::string reason;  // the refusal the journal line names
    };
    const std::vector<ChoiceCase> cases = {
        {"nothing yet: the usual folder, created when needed", [](const fs::path&) {}, false, ""},
        {"a folder of this user, whatever its mode (put right when used)",
         [](const fs::path& at) {
             fs::create_directory(at);
             // The mode is set separately because create_directory's own is subject to the umask.
             // A folder open to all is still chosen, since at this stage its owner and its kind
             // decide.
             fs::permissions(at, static_cast<fs::perms>(0777), fs::perm_options::replace);
         },
         false, ""},
        {"a link to a folder of this user",
         [this](const fs::path& at) {
             // The target is a proper folder of this very user, so the refusal can only come from
             // the link itself: the name is examined without following it.
             fs::create_directory(scratch_ / "elsewhere");
             fs::create_directory_symlink(scratch_ / "elsewhere", at);
         },
         true, "ce n'est pas un dossier"},
        {"a file", [](const fs::path& at) { write_bytes(at, "x"); }, true,
         "ce n'est pas un dossier"},
        {"a folder of another account",
         [root](const fs::path& at) {
             fs::create_directory(at);
             if (root) {
                 // A failed assertion leaves only this lambda, not the test, so the loop goes on
                 // to its own checks.
                 ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
             }
         },
         root, "il appartient à un autre utilisateur"}};
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one scratch folder, so each starts by freeing the name. Removing a link
        // leaves its target behind, which is why "elsewhere" is removed as well.
        fs::remove_all(usual());
        fs::remove_all(scratch_ / "elsewhere");
        c.plant(usual());

        const updater::UpdateFolderChoice choice = updater::_choose_updates_dir(sources_);

        EXPECT_EQ(choice.folder, c.private_folder_taken ? private_folder() : usual());
        // A notice exists exactly when the private folder was taken; the caller can tell the two
        // outcomes apart by it.
        EXPECT_EQ(choice.fallback_notice.has_value(), c.private_folder_taken);
        if (choice.fallback_notice) {
            EXPECT_EQ(*choice.fallback_notice,
                      "Dossier de mise à jour refusé (" + c.reason + ") : " + usual().string() +
                          ". Les mises à jour passent par le dossier privé " +
                          private_folder().string() + ".");
        }
        EXPECT_FALSE(fs::exists(private_folder())) << "choosing creates nothing";
    }
}

TEST_F(UpdateFolderChoice, APrivateFolderAnotherAccountCouldReplaceIsNoBetter) {
    write_bytes(usual(), "taken");
    // Establishes that the private folder is chosen while nothing is spoilt, so that a different
    // answer in the loop can only come from the case's own change.
    ASSERT_EQ(updater::_choose_updates_dir(sources_).folder, private_folder());
    struct NoBetterCase {
        std::string label;
        // Each spoil needs its undo, because the cases work on the same home folder one after the
        // other.
        std::function<void()> spoil;
        std::function<void()> undo;
    };
    const std::vector<NoBetterCase> cases = {
        {"a folder above it that others may write in",
         [this] {
             // Without the sticky bit, anyone allowed to write in home could rename or replace
             // what lies in it, including the path down to the private folder.
             fs::permissions(home(), static_cast<fs::perms>(0777), fs::perm_options::replace);
         },
         [this] { fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace); }},
        {"the private name itself a link",
         [this] {
             fs::create_directories(private_folder().parent_path());
             // The link leads to a folder of this user, so ownership is not what rules it out. Its
             // undo removes the link and leaves the temporary folder in place.
             fs::create_directory_symlink(temp(), private_folder());
         },
         [this] { fs::remove(private_folder()); }}};
    for (const NoBetterCase& c : cases) {
        SCOPED_TRACE(c.label);
        c.spoil();
        const updater::UpdateFolderChoice choice = updater::_choose_updates_dir(sources_);
        EXPECT_EQ(choice.folder, usual()) << "the usual folder's refusal is then reported";
        // With both places unusable there was no switch, hence nothing to announce.
        EXPECT_FALSE(choice.fallback_notice);
        c.undo();
    }
    // A sticky folder open to all above it, as the temporary directory is, is no obstacle.
    fs::permissions(home(), static_cast<fs::perms>(01777), fs::perm_options::replace);
    // The mode 01777 differs from the refused 0777 only by the sticky bit, which keeps users from
    // renaming or deleting entries that belong to others.
    EXPECT_EQ(updater::_choose_updates_dir(sources_).folder, private_folder());
}

// The node's own process: the switch holds once made, is journalled once, reaches a listener set
// later, and the private folder is made and checked as any update folder. The update folders
// are process-wide, so this runs only in a process where no other test has placed them (CTest
// runs each case in a process of its own).
// Variables a test sets, given back their values (or their absence) when it ends, so that the
// cases run after it in the same process (as under emulation) see the environment they expect.
class EnvironmentRestored {
  public:
    // The value is copied at once, as a later setenv may invalidate the pointer getenv returned. A
    // null pointer is kept as nullopt, so a variable that was absent is not confused with one that
    // was empty.
    explicit EnvironmentRestored(std::vector<std::string> names) : names_(std::move(names)) {
        for (const std::string& name : names_) {
            const char* value = std::getenv(name.c_str());
            saved_.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
        }
    }
    // Runs on an early return too, such as a skip or a failed assertion. Variables that had a
    // value are overwritten with it, and those that were absent are removed again.
    ~EnvironmentRestored() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (saved_[i]) {
                ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(names_[i].c_str());
            }
        }
    }
    // A copy would put the same values back a second time, possibly over changes made in between.
    EnvironmentRestored(const EnvironmentRestored&) = delete;
    EnvironmentRestored& operator=(const EnvironmentRestored&) = delete;

  private:
    std::vector<std::string> names_;
    // Parallel to names_: entry i holds the former value of names_[i].
    std::vector<std::optional<std::string>> saved_;
};

TEST(UpdateFolderOfTheProcess, SwitchesToThePrivateFolderOnceAndTellsTheJournal) {
    // Must come before the setenv calls below, since it records the values as they are now.
    const EnvironmentRestored environment(
        {"TMPDIR", "HOME", "XDG_STATE_HOME", "STATE_DIRECTORY", "RUNTIME_DIRECTORY"});
    ScratchDir scratch;
    const fs::path temp = scratch / "tmp";
    const fs::path home = scratch / "home";
    fs::create_directories(temp);
    fs::create_directories(home);
    const fs::path usual = update_folder_in(temp);
    // A plain file is enough to have the name refused, so the test needs no root rights, although
    // the file really belongs to this user.
    write_bytes(usual, "another account's file");
    const fs::path private_folder = home / ".local" / "state" / "quarvix-updater";
    ::setenv("TMPDIR", temp.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    // Each of these would take precedence over the temporary directory or HOME and lead the choice
    // away from the scratch folder.
    for (const char* name : {"XDG_STATE_HOME", "STATE_DIRECTORY", "RUNTIME_DIRECTORY"}) {
        ::unsetenv(name);
    }
    std::ostringstream update_log;
    // Set before the first call that asks for the folder, because the warning is written when the
    // choice is made.
    updater::set_update_log_stream(&update_log);

    const fs::path chosen = updater::UPDATES_DIR();
    // A path that is neither of the two was fixed before this test began, so there is nothing to
    // observe. The usual folder is deliberately let through: it would mean the switch failed to
    // happen, and the assertion below reports that instead of skipping.
    if (chosen != private_folder && chosen != usual) {
        updater::set_update_log_stream(nullptr);
        GTEST_SKIP() << "the update folders of this process were placed earlier: " << chosen;
    }
    ASSERT_EQ(chosen, private_folder);
    // Once made, the switch holds, even when the usual name is free again.
    fs::remove(usual);
    // A fresh choice would now return the usual folder, as its name is free; getting the private
    // one shows that the first answer is kept.
    EXPECT_EQ(updater::UPDATES_DIR(), private_folder);
    EXPECT_EQ(updater::DOWNLOADS_DIR(), private_folder / "downloads");
    const std::string line =
        "Dossier de mise à jour refusé (ce n'est pas un dossier) : " + usual.string() +
        ". Les mises à jour passent par le dossier privé " + private_folder.string() + ".";
    EXPECT_NE(update_log.str().find("[WARNING] [UPDATE] " + line), std::string::npos)
        << update_log.str();
    // The first and last occurrence coincide only if there is a single one; the check above has
    // already ruled out that there is none.
    EXPECT_EQ(update_log.str().find(line), update_log.str().rfind(line)) << "journalled once";

    // The node's journal hears of it, though it listens only after the switch.
    std::vector<std::string> heard;
    updater::on_update_folder_fallback(
        [&heard](const std::string& message) { heard.push_back(message); });
    // Checked straight after registering, with no new choice in between: the earlier notice is
    // handed over during registration, once.
    EXPECT_EQ(heard, (std::vector<std::string>{line}));
    // Drops the listener, which refers to the local vector, before that vector goes out of scope.
    updater::on_update_folder_fallback({});

    updater::_ensure_dir(updater::DOWNLOADS_DIR());
    EXPECT_TRUE(fs::is_directory(private_folder / "downloads"));
    // The parent created along the way must be open to its owner alone, mode 0700, not just
    // whatever the umask leaves.
    EXPECT_EQ(fs::status(private_folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(usual));

    // A folder above it that others may write in is refused when it is used, as when chosen.
    fs::permissions(home, static_cast<fs::perms>(0777), fs::perm_options::replace);
    // Caught by hand rather than with EXPECT_THROW because the message matters: it has to name the
    // folder above as the reason, not the private folder itself.
    try {
        updater::_ensure_dir(updater::BACKUPS_DIR());
        ADD_FAILURE() << "a private folder under a folder others may write in was used";
    } catch (const fs::filesystem_error& refusal) {
        EXPECT_NE(std::string(refusal.what())
                      .find("un dossier au-dessus de lui est modifiable par un autre utilisateur"),
                  std::string::npos)
            << refusal.what();
    }
    // The private folder was accepted a moment ago, yet the check is made anew on each of these
    // uses and stops before creating anything.
    EXPECT_FALSE(fs::exists(private_folder / "backups"));
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
    // The stream is a local object, so the log must let go of it before the test returns.
    updater::set_update_log_stream(nullptr);
}

}  // namespace
}  // namespace update_test
