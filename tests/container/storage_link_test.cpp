// The install directory's storage folder is linked to the data volume once, when nothing stands
// at its name; a folder or link already there (a vault kept in the install directory, an
// owner's choice) is never replaced.
#include <gtest/gtest.h>

#include <filesystem>

#include "container_init/storage_link.hpp"
#include "updater/update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using update_test::ScratchDir;

TEST(StorageLink, LinksTheStorageFolderToTheDataVolumeOnce) {
    ScratchDir scratch;
    fs::create_directories(scratch / "install");
    fs::create_directories(scratch / "data");
    const auto said = container_init::link_storage_to_data_volume(scratch / "install", scratch / "data");
    ASSERT_TRUE(said.has_value());
    EXPECT_NE(said->find("mène au volume"), std::string::npos) << *said;
    EXPECT_EQ(fs::read_symlink(scratch / "install" / "stockage"), scratch / "data");
    EXPECT_FALSE(
        container_init::link_storage_to_data_volume(scratch / "install", scratch / "data"));
}

TEST(StorageLink, WhatAlreadyStandsThereIsKept) {
    ScratchDir scratch;
    update_test::put(scratch / "install" / "stockage" / ".qvix-vault" / "vault-id", "id");
    fs::create_directories(scratch / "data");
    EXPECT_FALSE(
        container_init::link_storage_to_data_volume(scratch / "install", scratch / "data"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(scratch / "install" / "stockage")));
    // A dangling link too: the owner's disk may be away.
    fs::create_directories(scratch / "other");
    fs::create_directory_symlink(scratch / "gone", scratch / "other" / "stockage");
    EXPECT_FALSE(container_init::link_storage_to_data_volume(scratch / "other", scratch / "data"));
    EXPECT_EQ(fs::read_symlink(scratch / "other" / "stockage"), scratch / "gone");
}

}  // namespace
