// The storage root: the root rule for a proposed storage directory (each refused kind, and
// what is accepted), the use rule for the root in force (created only when nothing says a
// disk is missing, never created again once it held the vault), and the mount-table reading
// behind the start rule.
#include "storage/storage_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tunnel_client::storage_roots {
namespace {

namespace fs = std::filesystem;

// Permission bits with the set-id and sticky bits, links followed. A path that cannot be read
// gives 0, so comparing with a mode such as 0700 also checks that the folder exists.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A machine in a folder: an install directory, a home, a temporary directory, and room for
// storage folders, all below one fresh temporary folder.
class RootRule : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qvix-root-rule-XXXXXX").string();
        // mkdtemp writes the generated name over the X's in place, which is why the string is not
        // const.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Made canonical because roots are judged once resolved: were the temporary directory
        // reached through a link, resolved paths would not match the ones built from base_.
        base_ = fs::canonical(pattern);
        for (const char* folder : {"opt/quarvix", "home/owner", "tmp", "data"}) {
            fs::create_directories(base_ / folder);
        }
        // The install, home and temporary directories are the test's own, so verdicts about them
        // do not depend on the machine. The system part is the real one, for paths such as /etc,
        // and the user is the one running the test, who owns the folders made here.
        context_.install_dir = base_ / "opt/quarvix";
        context_.home_dirs = {base_ / "home/owner"};
        context_.temp_dir = base_ / "tmp";
        context_.system = current_context().system;
        context_.node_user = node_user();
    }
    void TearDown() override {
        std::error_code ignored;
        // The owner's rights come back first, so that the folder can be walked and emptied. Errors
        // go to `ignored`, since cleaning up must not fail a test.
        fs::permissions(base_, fs::perms::owner_all, ignored);
        fs::remove_all(base_, ignored);
    }

    // The refusal's text, or nullopt when the folder is accepted. The path is resolved first, so a
    // link is judged as its target.
    std::optional<std::string> verdict(const fs::path& path) const {
        return refusal_of_proposed_root(resolve(path), context_);
    }

    // Makes data/`name` holding `files`: a name ending in '/' becomes a folder, another one a
    // one-byte file, with the folders above it. Names must not be empty, as their last character
    // is read. An empty list gives an empty folder.
    fs::path folder_with(const std::string& name, const std::vector<std::string>& files) {
        const fs::path folder = base_ / "data" / name;
        fs::create_directories(folder);
        for (const std::string& file : files) {
            fs::create_directories((folder / file).parent_path());
            if (file.back() == '/') {
                fs::create_directories(folder / file);
            } else {
                std::ofstream(folder / file) << "x";
            }
        }
        return folder;
    }

    // Canonical path of this test's temporary folder; all that the fixture creates lies below it.
    fs::path base_;
    // What the rule judges against; a test that needs another user changes a copy.
    RootContext context_;
};

TEST_F(RootRule, RefusesEveryKindOfPlaceThatCouldHurt) {
    std::ofstream(base_ / "data" / "fichier") << "x";
    const fs::path crowded = folder_with("documents", {"lettre.txt", "photos/"});
    const unsigned crowded_mode = mode_of(crowded);
    struct Case {
        fs::path path;
        std::string reason;  // a part of the refusal's text
    };
    // Where the reason is just "dossier du système", it fits both "is" and "lies in" a system
    // folder: /bin may be a link that resolves to /usr/bin, which lies in /usr. base_ holds the
    // install directory, the home and the temporary directory at once, and the refusal must name
    // the install directory.
    const std::vector<Case> cases = {
        {"/", "racine d'un système de fichiers"},
        {"/etc", "c'est un dossier du système"},
        {"/etc/ssh", "il se trouve dans un dossier du système"},
        {"/usr", "c'est un dossier du système"},
        {"/usr/local/share/stockage", "dans un dossier du système"},
        {"/bin", "dossier du système"},
        {"/sbin", "dossier du système"},
        {"/boot", "dossier du système"},
        {"/dev", "dossier du système"},
        {"/proc/self", "dossier du système"},
        {"/sys", "dossier du système"},
        {"/lib", "dossier du système"},
        {"/lib64", "dossier du système"},
        {"/var", "c'est un dossier du système"},
        {"/var/log/stockage", "dans un dossier du système"},
        {"/var/lib", "c'est un dossier du système"},
        {"/root", "c'est un dossier du système"},
        {"/tmp", "il contient le dossier d'installation du nœud"},  // the test lies below /tmp
        {base_ / "home/owner", "c'est le dossier personnel de l'utilisateur du nœud"},
        {base_ / "home", "il contient le dossier personnel de l'utilisateur du nœud"},
        {base_ / "opt/quarvix", "c'est le dossier d'installation du nœud"},
        {base_ / "opt", "il contient le dossier d'installation du nœud"},
        {base_, "il contient le dossier d'installation du nœud"},
        {base_ / "opt/quarvix/data", "il se trouve dans le dossier d'installation du nœud"},
        {base_ / "opt/quarvix/stockage/sous", "dans le dossier d'installation du nœud"},
        {base_ / "tmp", "c'est le dossier temporaire du système"},
        {base_ / "data/fichier", "ce n'est pas un dossier"},
        {crowded, "il contient déjà des fichiers qui ne sont ni un coffre ni des blobs"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> refusal = verdict(c.path);
        // An assertion that ends the test, because the next line reads the optional's value.
        ASSERT_TRUE(refusal.has_value()) << c.path << " was accepted";
        EXPECT_NE(refusal->find(c.reason), std::string::npos) << c.path << ": " << *refusal;
    }
    // Judging changed nothing.
    EXPECT_FALSE(fs::exists(base_ / "opt/quarvix/data"));
    EXPECT_EQ(mode_of(crowded), crowded_mode);
}

// macOS's own places, by the path part of the rule (they need not exist here): the system, the
// shared libraries of applications and /private (behind /etc, /tmp and /var there) are refused
// with all they hold, the folders of users and of mounted disks themselves only, so that an
// external disk's folder (/Volumes/<disk>/...) is a root a Mac mini's owner may choose.
TEST_F(RootRule, MacOsSystemPlacesAreRefusedAndItsDisksAccepted) {
    struct Case {
        fs::path path;
        const char* reason;  // a part of the refusal's text; empty: accepted
    };
    const std::vector<Case> cases = {
        {"/System", "c'est un dossier du système"},
        {"/System/Volumes/Data/stockage", "dans un dossier du système"},
        {"/Library", "c'est un dossier du système"},
        {"/Library/Caches/stockage", "dans un dossier du système"},
        {"/Applications/stockage", "dans un dossier du système"},
        {"/private", "c'est un dossier du système"},
        {"/private/var/stockage", "dans un dossier du système"},
        {"/private/tmp/stockage", "dans un dossier du système"},
        {"/cores", "c'est un dossier du système"},
        {"/Volumes", "c'est un dossier du système"},
        {"/Users", "c'est un dossier du système"},
        {"/Library/Application Support", "c'est un dossier du système"},
        {"/Volumes/Disque externe/quarvix", ""},
        {"/Volumes/Disque externe", ""},
        {"/Users/Shared/quarvix", ""},
        {"/Library/Application Support/quarvix-stockage", ""},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> refusal = location_refusal(c.path, context_);
        if (std::string(c.reason).empty()) {
            EXPECT_FALSE(refusal.has_value()) << c.path << ": " << refusal.value_or("");
            continue;
        }
        ASSERT_TRUE(refusal.has_value()) << c.path << " was accepted";
        EXPECT_NE(refusal->find(c.reason), std::string::npos) << c.path << ": " << *refusal;
    }
}

TEST_F(RootRule, AcceptsNewEmptyAndNodeOwnFolders) {
    // Several entries are the near neighbours of refused ones: opt/quarvix/stockage is accepted
    // although opt/quarvix/data and opt/quarvix/stockage/sous are not, and a folder below tmp or
    // /var/lib although those two are not. The other paths not made by folder_with need not exist.
    const std::vector<fs::path> accepted = {
        base_ / "data/nouveau",                  // to come, in an existing folder
        base_ / "data/plus/loin/nouveau",        // to come, parents too (decided at use)
        folder_with("vide", {}),                 // empty
        folder_with("disque", {"lost+found/"}),  // a fresh file system's housekeeping
        folder_with("coffre", {".qvix-vault/objects/", ".qvix-vault/index.enc"}),
        folder_with("ancien", {"france/ab/cd/abcdef.blob", ".qvix-vault/"}),
        folder_with("ancien-segmente", {"france/gros/g1.manifest.json", "france/gros/g1/1.part"}),
        base_ / "opt/quarvix/stockage",             // the default root
        base_ / "tmp/stockage",                     // inside the temporary directory
        "/var/lib/quarvix-essai-du-test",           // a service's own data folder
        "/run/media/proprietaire/DISQUE/stockage",  // a removable disk under /run
    };
    for (const fs::path& path : accepted) {
        const std::optional<std::string> refusal = verdict(path);
        EXPECT_FALSE(refusal.has_value()) << path << ": " << refusal.value_or("");
    }
    EXPECT_FALSE(fs::exists(base_ / "data/nouveau")) << "judging creates nothing";
}

TEST_F(RootRule, LinksAreJudgedByWhereTheyLead) {
    const fs::path target = folder_with("cible", {});
    fs::create_directory_symlink(target, base_ / "data/lien-bon");
    fs::create_directory_symlink(base_ / "home/owner", base_ / "data/lien-maison");
    fs::create_directory_symlink("/etc", base_ / "data/lien-etc");
    // The target does not exist. The proposal rule accepts this link, while the use rule reports
    // it as a missing disk.
    fs::create_directory_symlink(base_ / "data/absent", base_ / "data/lien-pendant");

    EXPECT_FALSE(verdict(base_ / "data/lien-bon").has_value());
    // The link itself is gone from the resolved path, so the root that is judged is the real
    // folder.
    EXPECT_EQ(resolve(base_ / "data/lien-bon"), target);
    EXPECT_NE(verdict(base_ / "data/lien-maison").value_or("").find("dossier personnel"),
              std::string::npos);
    EXPECT_NE(verdict(base_ / "data/lien-etc").value_or("").find("dossier du système"),
              std::string::npos);
    // A link to a folder that is missing (an unmounted disk): its use decides.
    EXPECT_FALSE(verdict(base_ / "data/lien-pendant").has_value());
}

TEST_F(RootRule, TheRootMustBeTheNodeUsersOwnAndClosedToOthers) {
    const fs::path folder = folder_with("partage", {});
    struct Case {
        fs::perms mode;
        bool refused;
    };
    // In octal: 0700 and 0755 pass, 0770, 0703 and 1777 are refused. Reading by others is
    // accepted, writing is not, and the sticky bit does not excuse it.
    const std::vector<Case> cases = {
        {fs::perms::owner_all, false},
        {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
             fs::perms::others_read | fs::perms::others_exec,
         false},
        {fs::perms::owner_all | fs::perms::group_all, true},
        {fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec, true},
        {fs::perms::all | fs::perms::sticky_bit, true},
    };
    for (const Case& c : cases) {
        fs::permissions(folder, c.mode, fs::perm_options::replace);
        const std::optional<std::string> refusal = verdict(folder);
        EXPECT_EQ(refusal.has_value(), c.refused) << static_cast<unsigned>(c.mode);
        if (c.refused) {
            EXPECT_NE(refusal->find("peuvent y écrire"), std::string::npos) << *refusal;
        }
    }

    // Back to 0700, so that the owner is the one thing left to refuse.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // Giving the context another user makes the folder look foreign without changing its owner,
    // which an ordinary user could not do.
    RootContext someone_else = context_;
    someone_else.node_user = "424242";
    EXPECT_NE(refusal_of_proposed_root(folder, someone_else)
                  .value_or("")
                  .find("appartient à un autre utilisateur"),
              std::string::npos);
    if (::geteuid() == 0) {
        // A real folder of another user, as root can make one.
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_NE(verdict(folder).value_or("").find("appartient à un autre utilisateur"),
                  std::string::npos);
    }
}

TEST_F(RootRule, ConfiguredTextBecomesAnAbsolutePath) {
    // "~" stands for the home when alone or before '/'. "~autre/x" is an ordinary relative name,
    // and relative names start at the current directory. Empty text means "stockage" there, and
    // "/data/a/../b/" loses its ".." and its last slash.
    EXPECT_EQ(configured_root("~/stockage", "/home/owner"), "/home/owner/stockage");
    EXPECT_EQ(configured_root("~", "/home/owner"), "/home/owner");
    EXPECT_EQ(configured_root("~autre/x", "/home/owner"), fs::current_path() / "~autre/x");
    EXPECT_EQ(configured_root("", "/home/owner"), fs::current_path() / "stockage");
    EXPECT_EQ(configured_root("/data/a/../b/", "/home/owner"), "/data/b");
}

// The use rule, with a root below the test's folder.
class RootInUseRule : public RootRule {
  protected:
    // Has effects on the disk: a missing root may be created, and a root seen with its vault is
    // remembered as having held it.
    RootInUse use(const fs::path& configured) { return open_root_for_use(configured, context_); }

    // The message of the StorageRootUnavailable that using `configured` throws; whether it is
    // a refusal goes to `refused`.
    std::string unavailable(const fs::path& configured, bool* refused = nullptr) {
        // This really uses the root, so a call that succeeds may leave a new folder behind. An
        // exception of another type passes through to the test.
        try {
            use(configured);
        } catch (const StorageRootUnavailable& error) {
            if (refused != nullptr) {
                *refused = error.refused();
            }
            return error.what();
        }
        // Here `refused` keeps the value it came with. Callers therefore set it beforehand to the
        // opposite of what they expect, so that an untouched flag fails their check.
        return "<usable>";
    }
};

TEST_F(RootInUseRule, CreatesAMissingRootOwnerOnlyButNeverItsParents) {
    const fs::path root = base_ / "data/stockage";
    // The parent, data, exists and the root does not: the one situation in this test where a
    // folder is created.
    const RootInUse first = use(root);
    EXPECT_EQ(first.path, root);
    EXPECT_FALSE(first.holds_vault);
    EXPECT_EQ(mode_of(root), 0700u);

    // A folder that was there keeps its mode.
    const fs::path existing = folder_with("existant", {});
    fs::permissions(existing,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    EXPECT_EQ(use(existing).path, existing);
    EXPECT_EQ(mode_of(existing), 0755u);

    // A missing parent says that the disk carrying it is not there: nothing is created.
    bool refused = true;
    // Both disque and disque/stockage are missing. The flag must come back false: the place is not
    // forbidden, it is just not there at present, and the owner's remedy differs.
    const std::string text = unavailable(base_ / "data/disque/stockage", &refused);
    EXPECT_FALSE(refused);
    EXPECT_NE(text.find("Son dossier parent " + (base_ / "data/disque").string() +
                        " n'existe pas non plus"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(base_ / "data/disque"));
}

TEST_F(RootInUseRule, ARootThatHeldTheVaultIsNeverCreatedAgain) {
    const fs::path disk = base_ / "data/disque";
    const fs::path root = disk / "stockage";
    fs::create_directories(root / ".qvix-vault/objects");
    std::ofstream(root / ".qvix-vault/index.enc") << "sealed";
    // The order matters: this first use, with the vault in place, is what makes the later absences
    // count as a lost vault.
    EXPECT_TRUE(use(root).holds_vault);
    EXPECT_TRUE(vault_was_held(root));

    // The disk goes: the root is missing although its parent is there.
    fs::rename(disk, base_ / "data/ailleurs");
    // An empty folder stands where the disk was, like a bare mount point. Without it the missing
    // parent alone would explain the failure, and the memory of the vault would not be tested.
    fs::create_directory(disk);
    bool refused = true;
    const std::string gone = unavailable(root, &refused);
    EXPECT_FALSE(refused);
    EXPECT_NE(gone.find("Il contenait le coffre du nœud"), std::string::npos) << gone;
    EXPECT_TRUE(fs::is_empty(disk)) << "nothing was written to the parent file system";

    // The disk comes back: the same root, with its vault, is usable again.
    fs::remove(disk);
    fs::rename(base_ / "data/ailleurs", disk);
    EXPECT_TRUE(use(root).holds_vault);

    // Only the vault folder goes (the root was the disk's mount point).
    fs::rename(root / ".qvix-vault", base_ / "data/coffre-parti");
    // The root is now an existing empty folder, which would be accepted as new had it not held the
    // vault. Starting a fresh vault there would hide the missing one.
    const std::string vault_gone = unavailable(root);
    EXPECT_NE(vault_gone.find("Coffre introuvable dans le répertoire de stockage"),
              std::string::npos)
        << vault_gone;
    EXPECT_FALSE(fs::exists(root / ".qvix-vault"));
    // With the vault folder back the root is usable again: the failed attempt left no lasting
    // refusal.
    fs::rename(base_ / "data/coffre-parti", root / ".qvix-vault");
    EXPECT_TRUE(use(root).holds_vault);
}

TEST_F(RootInUseRule, ALinkToAMissingFolderIsAMissingDisk) {
    // Neither the target nor its parent exists. Creating the target through the link would put
    // data on the disk below the mount point, so monture must still be absent afterwards.
    fs::create_directory_symlink(base_ / "data/monture/stockage", base_ / "data/stockage");
    const std::string text = unavailable(base_ / "data/stockage");
    EXPECT_NE(text.find("est un lien vers un dossier absent"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(base_ / "data/monture"));
}

TEST_F(RootInUseRule, ARefusedPlaceOrAnOpenedFolderIsNeverUsed) {
    // Starts as false because this place must set it to true: a refusal of the place itself,
    // unlike a missing disk.
    bool refused = false;
    EXPECT_NE(unavailable(base_ / "home/owner", &refused).find("Répertoire de stockage refusé"),
              std::string::npos);
    EXPECT_TRUE(refused);
    EXPECT_NE(unavailable("/").find("racine d'un système de fichiers"), std::string::npos);

    const fs::path root = folder_with("stockage", {});
    // Mode 0770 lets the group write. The root is refused, and its mode must be left as found
    // instead of being tightened to 0700.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
    refused = false;
    EXPECT_NE(unavailable(root, &refused).find("peuvent y écrire"), std::string::npos);
    EXPECT_TRUE(refused);
    EXPECT_EQ(mode_of(root), 0770u) << "the node changes no mode of a folder it did not create";
}

TEST_F(RootInUseRule, APlainFileInTheWayIsAFileSystemError) {
    std::ofstream(base_ / "data/fichier") << "x";
    // The proposal rule answers a plain file with a refusal's text; using one throws a file system
    // error, both when the file is the root and when it is the root's parent.
    EXPECT_THROW(use(base_ / "data/fichier"), fs::filesystem_error);
    EXPECT_THROW(use(base_ / "data/fichier/sous"), fs::filesystem_error);
}

TEST(MountTable, AnUnmountedListedMountPointAboveTheRootIsAMissingDisk) {
    // The tables are plain text, so the test does not depend on the machine's mounts. The comment,
    // the blank line and the two swap entries give no mount point, \040 stands for a space, and
    // entries marked nofail or noauto are still listed.
    const std::string fstab =
        "# /etc/fstab\n"
        "UUID=1 /               ext4 errors=remount-ro 0 1\n"
        "UUID=2 /mnt/disque     ext4 defaults,nofail   0 2\n"
        "UUID=3 /mnt/disque/sous ext4 defaults         0 2\n"
        "UUID=4 none            swap sw                0 0\n"
        "/swapfile swap swap defaults 0 0\n"
        "LABEL=x /media/Mon\\040Disque vfat noauto 0 0\n"
        "\n";
    const std::vector<fs::path> listed = fstab_mount_points(fstab);
    EXPECT_EQ(listed,
              (std::vector<fs::path>{"/", "/mnt/disque", "/mnt/disque/sous", "/media/Mon Disque"}));

    // The mount point is the fifth field; the fourth is the mounted folder inside its own file
    // system. /mnt/disque/sous is left out on purpose: it is listed in fstab but not mounted.
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 8:17 / /mnt/disque rw,relatime shared:2 - ext4 /dev/sdb1 rw\n"
        "41 22 8:33 / /media/Mon\\040Disque rw - vfat /dev/sdc1 rw\n";
    const std::vector<fs::path> mounted = mountinfo_mount_points(mountinfo);
    EXPECT_EQ(mounted, (std::vector<fs::path>{"/", "/mnt/disque", "/media/Mon Disque"}));

    // /mnt/disque is mounted but /mnt/disque/sous is not, so files written there would land on the
    // outer disk. The next check shows that a root which is itself the mount point counts too.
    EXPECT_EQ(unmounted_mount_point_above("/mnt/disque/sous/stockage", listed, mounted),
              fs::path("/mnt/disque/sous"));
    EXPECT_EQ(unmounted_mount_point_above("/mnt/disque/sous", listed, mounted),
              fs::path("/mnt/disque/sous"));
    // A sibling of sous: the listed mount points above it, / and /mnt/disque, are both mounted, so
    // the missing one beside it does not matter.
    EXPECT_EQ(unmounted_mount_point_above("/mnt/disque/stockage", listed, mounted), std::nullopt);
    // Matches because the space is decoded in both tables; the noauto disk is mounted here.
    EXPECT_EQ(unmounted_mount_point_above("/media/Mon Disque/q", listed, mounted), std::nullopt);
    EXPECT_EQ(unmounted_mount_point_above("/srv/stockage", listed, mounted), std::nullopt);
    // Nothing mounted at all: /mnt/disque is missing too, and the deepest missing one is named.
    const std::vector<fs::path> only_root = {"/"};
    // Two listed mount points above this path are missing, /mnt/disque and /mnt/disque/sous; the
    // deeper is the one that should carry the root.
    EXPECT_EQ(unmounted_mount_point_above("/mnt/disque/sous/x", listed, only_root),
              fs::path("/mnt/disque/sous"));
    EXPECT_EQ(unmounted_mount_point_above("/mnt/disque/x", listed, only_root),
              fs::path("/mnt/disque"));
    // Without the table of current mounts, nothing is judged.
    EXPECT_EQ(unmounted_mount_point_above("/mnt/disque/x", listed, {}), std::nullopt);
}

}  // namespace
}  // namespace tunnel_client::storage_roots
