// Files below the storage root that the platform names: locations cut into components below
// the root, and opening, reading and removing them without ever following a link, even one
// swapped in after the check.
#include "storage/confined_files.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/blob_handlers.hpp"
#include "common/portable.hpp"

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
