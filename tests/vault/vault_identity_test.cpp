// The vault's identity: the id a new vault is given, kept as it is by every later opening, never
// given by the vault itself to a vault folder it did not make, written once even when several
// threads find the same vault without one, and no temporary file of its writing left behind.
#include "vault/vault_identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file_bytes.hpp"
#include "common/portable.hpp"
#include "support/crypto.hpp"
#include "support/text.hpp"
#include "vault/local_vault.hpp"

namespace {
namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;
using vault::LocalVault;
using vault::VaultFolders;

bool is_vault_id(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class VaultIdentity : public ::testing::Test {
  protected:
    fs::path storage() const { return folder_ / "storage"; }
    fs::path vault_dir() const { return storage() / ".qvix-vault"; }
    fs::path id_file() const { return vault_dir() / "vault-id"; }
    LocalVault open(VaultFolders folders) { return LocalVault(storage(), key_, 4, folders); }

    test_support::TemporaryFolder folder_{"qvix-vault-id-"};
    std::string key_ = support::crypto::base64_encode(support::crypto::random_bytes(32));
};

TEST_F(VaultIdentity, ANewVaultCarriesAnIdThatEveryOpeningKeeps) {
    for (VaultFolders made_by : {VaultFolders::create_all, VaultFolders::create_in_root}) {
        fs::remove_all(storage());
        fs::create_directory(storage());
        open(made_by);
        const std::optional<std::string> id = vault::read_vault_id(vault_dir());
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(is_vault_id(*id)) << *id;
        EXPECT_TRUE(test_support::is_owner_only(id_file()));
        const std::string written = read_bytes(id_file());

        // Opened again, for a store or a read, the vault keeps its id byte for byte.
        for (VaultFolders again :
             {VaultFolders::existing, VaultFolders::create_in_root, VaultFolders::create_all}) {
            open(again);
            EXPECT_EQ(read_bytes(id_file()), written);
        }
        // No temporary file of the id's writing stays in the vault folder.
        for (const auto& entry : fs::directory_iterator(vault_dir())) {
            EXPECT_EQ(entry.path().filename().string().rfind("qvix-vault-id-", 0),
                      std::string::npos)
                << entry.path();
        }
    }
    // Two vaults have two ids.
    const std::string first = *vault::read_vault_id(vault_dir());
    fs::remove_all(storage());
    open(VaultFolders::create_all);
    EXPECT_NE(*vault::read_vault_id(vault_dir()), first);
}

TEST_F(VaultIdentity, TheVaultNeverGivesAnIdToAVaultFolderItDidNotMake) {
    // A vault folder made elsewhere (an older version, another disk): whether it is the node's
    // is for the node's record to say, so opening it writes nothing of the kind.
    fs::create_directories(vault_dir() / "objects");
    open(VaultFolders::existing);
    open(VaultFolders::create_in_root);
    EXPECT_FALSE(fs::exists(id_file()));
    EXPECT_EQ(vault::read_vault_id(vault_dir()), std::nullopt);
}

TEST_F(VaultIdentity, AnIdIsWrittenOnlyWhereThereIsNone) {
    fs::create_directories(vault_dir());
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nullopt: no id file
        bool kept;
    };
    const std::vector<Case> cases = {
        {"no id file", std::nullopt, false},
        {"an empty file", std::string(""), false},
        {"blanks only", std::string(" \n"), false},
        {"an id", std::string("0123456789abcdef0123456789abcdef\n"), true},
        {"any other text", std::string("autre-coffre"), true},
    };
    for (const Case& c : cases) {
        fs::remove(id_file());
        if (c.content) {
            write_bytes(id_file(), *c.content);
        }
        const std::string id = vault::ensure_vault_id(vault_dir());
        if (c.kept) {
            EXPECT_EQ(id, support::trim(*c.content)) << c.what;
            EXPECT_EQ(read_bytes(id_file()), *c.content) << c.what;
        } else {
            EXPECT_TRUE(is_vault_id(id)) << c.what;
            EXPECT_EQ(vault::read_vault_id(vault_dir()), id) << c.what;
            EXPECT_TRUE(test_support::is_owner_only(id_file())) << c.what;
        }
        EXPECT_EQ(vault::ensure_vault_id(vault_dir()), id) << c.what;
    }
}

TEST_F(VaultIdentity, WhatAKilledWriterOfTheIdLeftIsSwept) {
    // A writer killed between its temporary file and the rename leaves a vault without an id.
    const fs::path left = vault_dir() / "qvix-vault-id-0123456789abcdef.tmp";
    const fs::path other = vault_dir() / "qvix-vault-id-notes";
    for (const char* sweeper : {"opening the vault", "writing the id"}) {
        fs::remove_all(vault_dir());
        fs::create_directories(vault_dir() / "objects");
        write_bytes(left, "0123");
        write_bytes(other, "kept");
        if (std::string(sweeper) == "opening the vault") {
            open(VaultFolders::existing);
            EXPECT_FALSE(fs::exists(id_file())) << sweeper;
        } else {
            vault::ensure_vault_id(vault_dir());
            EXPECT_TRUE(fs::exists(id_file())) << sweeper;
        }
        EXPECT_FALSE(fs::exists(left)) << sweeper;
        EXPECT_TRUE(fs::exists(other)) << sweeper << ": not a name of the id's writer";
    }
}

TEST_F(VaultIdentity, ThreadsThatFindNoIdTogetherWriteOne) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        fs::remove_all(vault_dir());
        fs::create_directories(vault_dir());
        std::atomic<int> ready{0};
        std::vector<std::string> ids(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                ids[i] = vault::ensure_vault_id(vault_dir());
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const std::set<std::string> distinct(ids.begin(), ids.end());
        ASSERT_EQ(distinct.size(), 1u) << "round " << round;
        EXPECT_EQ(vault::read_vault_id(vault_dir()), ids[0]);
    }
}

}  // namespace
