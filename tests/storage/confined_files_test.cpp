// Files below the storage root that the platform names: locations cut into components below
// the root, and opening, reading and removing them without ever following a link, even one
// swapped in after the check.
#include "storage/confined_files.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/blob_handlers.hpp"
#include "common/portable.hpp"
#include "storage/windows_names.hpp"

namespace tunnel_client::confined {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A location as the platform sends it: UTF-8 text.
fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string refusal_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no refusal>";
}

// A storage root beside a secret that must never be reached.
class ConfinedFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = folder_.path();
        root_ = base_ / "stockage";
        fs::create_directories(root_ / "france/ab/cd");
        fs::create_directories(base_ / "dehors");
        write(base_ / "dehors/cle", "secret");
        write(root_ / "france/ab/cd/abcd.blob", "blob");
    }
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    test_support::TemporaryFolder folder_{"qvix-confined-"};
    fs::path base_;
    fs::path root_;
};

TEST_F(ConfinedFiles, LocationsAreCutBelowTheRootOrRefused) {
    EXPECT_EQ(components_below(root_, "france/ab/cd/abcd.blob"),
              (Components{"france", "ab", "cd", "abcd.blob"}));
    EXPECT_EQ(components_below(root_, " x/./y/../z.blob"), (Components{" x", "z.blob"}));
    EXPECT_EQ(components_below(root_, root_ / "france/a.blob"), (Components{"france", "a.blob"}));
    EXPECT_EQ(components_below(root_, "france/ab/"), (Components{"france", "ab"}));
    EXPECT_EQ(joined(root_, {"france", "a.blob"}), root_ / "france" / "a.blob");

    const std::string outside(OUTSIDE_STORAGE_ROOT_MESSAGE);
    for (const fs::path& location :
         std::vector<fs::path>{"../dehors/cle", "france/../../dehors/cle", base_ / "dehors/cle",
                               "/etc/passwd", ".", "", "france/..", ".qvix-vault/index.enc",
                               ".QVIX-Vault/objects", fs::path(std::string("fr\0x", 4))}) {
        EXPECT_EQ(refusal_of([&] { components_below(root_, location); }), outside) << location;
    }
}

// Locations that Windows would read as other names: a trailing dot or space dropped (so that
// ".qvix-vault." is the vault folder), a colon opening a stream, a device name with or without
// an extension.
const std::vector<std::string> kWindowsAliasLocations = {
    ".qvix-vault./index.db", ".qvix-vault /index.db", ".QVIX-VAULT./x",
    ".qvix-vault. ./index.db", "france./ab/cd/abcd.blob", "france/ab /cd/abcd.blob", "x ", "x.",
    "a/b:stream", "france/ab/cd/abcd.blob::$DATA", "nul", "NUL.txt", "com1.bin", "Com1.bin",
    "COM0", "lpt9", "Lpt\xC2\xB9", "conout$", "CONIN$.log", "aux", "prn.tar.gz", "nul .txt",
    "nul/x"};
// Names that only look like those: Windows opens them as written.
const std::vector<std::string> kOrdinaryNames = {
    "a.b", "con-tent", "nul_file", "com10", "x.y.z", " x", ".x", "lpt", "conout", "com1x.bin",
    "auxiliaire", "a~1", "cd.blob"};

TEST(WindowsNames, NamesThatWindowsReadsOtherwiseAreKnownByTheirText) {
    for (const std::string& location : kWindowsAliasLocations) {
        const Components components = components_below("/stockage", utf8_path(location));
        EXPECT_TRUE(std::any_of(components.begin(), components.end(),
                                [](const std::string& component) {
                                    return names_something_else_on_windows(component);
                                }))
            << location;
    }
    for (const std::string& name : kOrdinaryNames) {
        EXPECT_FALSE(names_something_else_on_windows(name)) << name;
    }
}

// Everywhere the node opens ordinary names as written; on POSIX also those that Windows would
// read otherwise, which are names of their own there.
TEST_F(ConfinedFiles, OrdinaryNamesAreOpenedAndRemoved) {
    std::vector<std::string> names = kOrdinaryNames;
#ifndef _WIN32
    names.insert(names.end(), {"x.", "x ", "nul", "NUL.txt", "b:stream", "conout$"});
#endif
    for (const std::string& name : names) {
        write(root_ / "france" / name, name);
        std::optional<ConfinedFile> file = ConfinedFile::open(root_, {"france", name});
        ASSERT_TRUE(file.has_value()) << name;
        EXPECT_EQ(read_all(file->reopen_path()), name);
        file.reset();
        EXPECT_TRUE(remove_file(root_, {"france", name})) << name;
        EXPECT_FALSE(fs::exists(root_ / "france" / name)) << name;
    }
}

#ifdef _WIN32
// The vault folder, and the files that a Windows alias would reach instead of what it names.
class WindowsAliases : public ConfinedFiles {
  protected:
    void SetUp() override {
        ConfinedFiles::SetUp();
        vault_ = root_ / ".qvix-vault";
        fs::create_directories(vault_ / "objects");
        write(vault_ / "index.db", "index");
        write(vault_ / "x", "x du coffre");
        write(root_ / "x", "x");
        write(root_ / "nul_file", "garde");
        fs::create_directories(root_ / "a");
        write(root_ / "a/b", "b");
    }
    // Every operation on `components` is refused, and nothing below the root is touched.
    void expect_refused_and_kept(const Components& components, const std::string& shown) {
        const std::string outside(OUTSIDE_STORAGE_ROOT_MESSAGE);
        EXPECT_EQ(refusal_of([&] { ConfinedFile::open(root_, components); }), outside) << shown;
        EXPECT_EQ(refusal_of([&] { remove_file(root_, components); }), outside) << shown;
        EXPECT_EQ(refusal_of([&] { folders_on_the_way_exist(root_, components); }), outside)
            << shown;
        remove_empty_folder(root_, components);
        remove_empty_folder(root_, {components.front()});
        EXPECT_EQ(read_all(vault_ / "index.db"), "index") << shown;
        EXPECT_EQ(read_all(vault_ / "x"), "x du coffre") << shown;
        EXPECT_TRUE(fs::is_directory(vault_ / "objects")) << shown;
        EXPECT_EQ(read_all(root_ / "x"), "x") << shown;
        EXPECT_EQ(read_all(root_ / "a/b"), "b") << shown;
        EXPECT_EQ(read_all(root_ / "france/ab/cd/abcd.blob"), "blob") << shown;
    }

    fs::path vault_;
};

TEST_F(WindowsAliases, NamesThatWindowsReadsOtherwiseAreRefused) {
    for (const std::string& location : kWindowsAliasLocations) {
        expect_refused_and_kept(components_below(root_, utf8_path(location)), location);
    }
}

// A short (8.3) name passes every rule on text; where the opened folder really is decides.
TEST_F(WindowsAliases, AShortNameOfTheVaultFolderIsRefused) {
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetShortPathNameW(vault_.c_str(), buffer, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    const std::u8string short_name = fs::path(std::wstring(buffer, length)).filename().u8string();
    if (short_name == u8".qvix-vault") {
        GTEST_SKIP() << "no short names on this volume";
    }
    const std::string name(short_name.begin(), short_name.end());
    const Components components = components_below(root_, utf8_path(name + "/index.db"));
    ASSERT_EQ(components, (Components{name, "index.db"}));
    ASSERT_FALSE(names_something_else_on_windows(name)) << name;
    ASSERT_EQ(read_all(root_ / name / "index.db"), "index") << name;  // the alias is real
    expect_refused_and_kept(components, name);

    // The short name of any other folder stays a way to it.
    fs::create_directories(root_ / "dossier-au-nom-long");
    write(root_ / "dossier-au-nom-long/f.blob", "long");
    ASSERT_GT(::GetShortPathNameW((root_ / "dossier-au-nom-long").c_str(), buffer, MAX_PATH), 0u);
    const std::u8string other = fs::path(buffer).filename().u8string();
    std::optional<ConfinedFile> file =
        ConfinedFile::open(root_, {std::string(other.begin(), other.end()), "f.blob"});
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(read_all(file->reopen_path()), "long");
}
#endif

TEST_F(ConfinedFiles, ARegularFileIsReadThroughItsOwnDescriptor) {
    std::optional<ConfinedFile> file =
        ConfinedFile::open(root_, {"france", "ab", "cd", "abcd.blob"});
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), 4u);
    EXPECT_EQ(file->named_path(), root_ / "france/ab/cd/abcd.blob");
    char buffer[16] = {};
    EXPECT_EQ(file->read(buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "blob");
    file->rewind();
    EXPECT_EQ(read_all(file->reopen_path()), "blob");

    // Whatever happens to the names afterwards, the opened file is the one read.
#ifdef _WIN32
    // On Windows the open file keeps its folders from being renamed at all. Wine does not (it
    // renames the Unix folder), so there the check has nothing to hold on to.
    if (!test_support::running_under_wine()) {
        EXPECT_THROW(fs::rename(root_ / "france/ab", base_ / "ab-parti"), fs::filesystem_error);
    }
#else
    fs::rename(root_ / "france/ab", base_ / "ab-parti");
    fs::create_directory_symlink(base_ / "dehors", root_ / "france/ab");
#endif
    EXPECT_EQ(read_all(file->reopen_path()), "blob");

    // Missing files, and folders on the way that are missing or plain files, are no file.
    EXPECT_FALSE(ConfinedFile::open(root_, {"france", "xx", "absent.blob"}).has_value());
    EXPECT_FALSE(ConfinedFile::open(root_, {"absent.blob"}).has_value());
    write(root_ / "plat", "x");
    EXPECT_FALSE(ConfinedFile::open(root_, {"plat", "sous.blob"}).has_value());
}

#ifndef _WIN32
// Links need a privilege on Windows (and Wine makes Unix links of them): the POSIX build checks
// that none is followed.
TEST_F(ConfinedFiles, LinksAreNeverFollowedNotEvenBackIntoTheRoot) {
    fs::create_symlink(base_ / "dehors/cle", root_ / "france/lien.blob");
    fs::create_symlink(root_ / "france/ab/cd/abcd.blob", root_ / "france/interne.blob");
    fs::create_directory_symlink(base_ / "dehors", root_ / "france/dossier");
    fs::create_directory_symlink(root_ / "france/ab", root_ / "france/dossier-interne");
    const std::string outside(OUTSIDE_STORAGE_ROOT_MESSAGE);
    for (const Components& components :
         {Components{"france", "lien.blob"}, Components{"france", "interne.blob"},
          Components{"france", "dossier", "cle"},
          Components{"france", "dossier-interne", "cd", "abcd.blob"}}) {
        EXPECT_EQ(refusal_of([&] { ConfinedFile::open(root_, components); }), outside);
    }
    EXPECT_EQ(refusal_of([&] { remove_file(root_, {"france", "dossier", "cle"}); }), outside);
    EXPECT_EQ(refusal_of([&] {
                  folders_on_the_way_exist(root_, {"france", "dossier", "x"});
              }),
              outside);
    remove_empty_folder(root_, {"france", "dossier"});  // a link is not a folder: stays

    // Removing a link removes the link, never what it leads to.
    EXPECT_TRUE(remove_file(root_, {"france", "lien.blob"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "france/lien.blob")));
    EXPECT_EQ(read_all(base_ / "dehors/cle"), "secret");
    EXPECT_TRUE(fs::is_symlink(root_ / "france/dossier"));
}

TEST_F(ConfinedFiles, OnlyRegularFilesAreOpenedAndAFifoNeverBlocks) {
    ASSERT_EQ(::mkfifo((root_ / "france/tube.blob").c_str(), 0600), 0);
    EXPECT_THROW(ConfinedFile::open(root_, {"france", "tube.blob"}), fs::filesystem_error);
}
#endif

TEST_F(ConfinedFiles, FoldersAreNoFiles) {
    EXPECT_THROW(ConfinedFile::open(root_, {"france", "ab"}), fs::filesystem_error);
}

TEST_F(ConfinedFiles, RemovalsStayBelowTheRoot) {
    EXPECT_TRUE(remove_file(root_, {"france", "ab", "cd", "abcd.blob"}));
    EXPECT_FALSE(remove_file(root_, {"france", "ab", "cd", "abcd.blob"}));
    EXPECT_FALSE(remove_file(root_, {"france", "zz", "abcd.blob"}));
    EXPECT_TRUE(folders_on_the_way_exist(root_, {"france", "ab", "x"}));
    EXPECT_FALSE(folders_on_the_way_exist(root_, {"france", "zz", "x"}));

    write(root_ / "france/ab/garde", "x");
    remove_empty_folder(root_, {"france", "ab"});  // not empty: stays
    EXPECT_TRUE(fs::exists(root_ / "france/ab"));
    remove_empty_folder(root_, {"france", "ab", "cd"});
    EXPECT_FALSE(fs::exists(root_ / "france/ab/cd"));
    EXPECT_THROW(remove_file(root_, {"france", "ab"}), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(root_ / "france/ab/garde"));
}

}  // namespace
}  // namespace tunnel_client::confined
