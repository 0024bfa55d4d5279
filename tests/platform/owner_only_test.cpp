// Owner-only files and folders, as the vault, the blob handlers and the storage root make
// them: modes 0600 / 0700 on POSIX systems, a protected DACL for the node's account alone on
// Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/file_bytes.hpp"
#include "common/portable.hpp"
#include "storage/storage_root.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::is_owner_only;

TEST(OwnerOnly, TemporaryFilesAreCreatedOwnerOnlyAndExclusively) {
    test_support::TemporaryFolder folder;
    auto file = support::files::ExclusiveFile::create(folder.path(), "qvix-", ".part");
    file.write("contenu");
    file.close();
    EXPECT_TRUE(is_owner_only(file.path())) << file.path();
    EXPECT_EQ(test_support::read_bytes(file.path()), "contenu");
    // A name that is taken, by a file or a folder, is never opened.
    EXPECT_THROW(support::files::ExclusiveFile::create_at(file.path()), fs::filesystem_error);
    fs::create_directory(folder / "dossier");
    EXPECT_THROW(support::files::ExclusiveFile::create_at(folder / "dossier"),
                 fs::filesystem_error);
    EXPECT_EQ(test_support::read_bytes(file.path()), "contenu");
}

TEST(OwnerOnly, SecuringMakesExistingFilesAndFoldersOwnerOnly) {
    test_support::TemporaryFolder folder;
    const fs::path inner = folder / "coffre";
    fs::create_directory(inner);
    test_support::write_bytes(inner / "index", "x");
    EXPECT_FALSE(is_owner_only(inner / "index"));
    support::files::secure_dir(inner);
    support::files::secure_file(inner / "index");
    EXPECT_TRUE(is_owner_only(inner));
    EXPECT_TRUE(is_owner_only(inner / "index"));
    EXPECT_EQ(test_support::read_bytes(inner / "index"), "x");
    // Still the owner's to change and remove.
    test_support::write_bytes(inner / "index", "y");
    EXPECT_EQ(test_support::read_bytes(inner / "index"), "y");
    fs::remove_all(inner);
    EXPECT_FALSE(fs::exists(inner));
}

TEST(OwnerOnly, StorageRootFoldersAreCreatedOwnerOnly) {
    test_support::TemporaryFolder folder;
    const fs::path root = folder / "stockage";
    tunnel_client::storage_roots::create_one_folder(root);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(is_owner_only(root));
    // An existing folder is accepted as it is; a file in its place is not.
    EXPECT_NO_THROW(tunnel_client::storage_roots::create_one_folder(root));
    test_support::write_bytes(folder / "fichier", "x");
    EXPECT_THROW(tunnel_client::storage_roots::create_one_folder(folder / "fichier"),
                 fs::filesystem_error);
    // Its owner is the node's user, and nobody else may write to it.
    const auto facts = tunnel_client::storage_roots::folder_facts(root);
    EXPECT_EQ(facts.owner, tunnel_client::storage_roots::node_user());
    EXPECT_FALSE(facts.writable_by_others);
}

}  // namespace
