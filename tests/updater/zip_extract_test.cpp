// Unpacking update packages: safe member names, permission bits, refused archives.
#include "updater/zip_extract.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "update_fixtures.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

struct NameCase {
    std::string name;
    std::optional<std::string> expected;  // nothing: refused
};

class MemberNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MemberNames, StayInsideTheExtractionRoot) {
    const NameCase& c = GetParam();
    const std::optional<fs::path> relative = updater::_safe_member_path(c.name);
    if (!c.expected) {
        EXPECT_EQ(relative, std::nullopt) << c.name;
        return;
    }
    ASSERT_TRUE(relative.has_value()) << c.name;
    EXPECT_EQ(relative->generic_string(), *c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemberNames,
    ::testing::Values(NameCase{"quarvix-server", "quarvix-server"},
                      NameCase{"data/ca-bundle.pem", "data/ca-bundle.pem"},
                      NameCase{"a/./b//c/", "a/b/c"}, NameCase{"a\\b.txt", "a/b.txt"},
                      NameCase{"..version", "..version"}, NameCase{"./", ""},
                      NameCase{"../x", std::nullopt}, NameCase{"a/../../x", std::nullopt},
                      NameCase{"a\\..\\x", std::nullopt}, NameCase{"/etc/passwd", std::nullopt},
                      NameCase{"\\Windows\\x", std::nullopt},
                      NameCase{"//server/share/x", std::nullopt}, NameCase{"C:\\x", std::nullopt},
                      NameCase{"c:x", std::nullopt}, NameCase{"file.txt:stream", std::nullopt},
                      NameCase{"tab\there", std::nullopt}));

TEST(MemberPermissions, KeepTheRecordedBitsWithoutTheDangerousOnes) {
    using fs::perms;
    EXPECT_EQ(updater::_member_permissions(0755, false), static_cast<perms>(0755));
    EXPECT_EQ(updater::_member_permissions(0644, false), static_cast<perms>(0644));
    EXPECT_EQ(updater::_member_permissions(0700, false), static_cast<perms>(0700));
    EXPECT_EQ(updater::_member_permissions(04755, false), static_cast<perms>(0755));  // set-uid
    EXPECT_EQ(updater::_member_permissions(02755, false), static_cast<perms>(0755));  // set-gid
    EXPECT_EQ(updater::_member_permissions(01777, false), static_cast<perms>(0755));  // sticky, o+w
    EXPECT_EQ(updater::_member_permissions(0111, false), static_cast<perms>(0511));
    EXPECT_EQ(updater::_member_permissions(0, false), static_cast<perms>(0644));
    EXPECT_EQ(updater::_member_permissions(0700, true), static_cast<perms>(0755));
}

class ZipExtraction : public ::testing::Test {
  protected:
    fs::path archive() const { return scratch_ / "package.zip"; }
    fs::path root() const { return scratch_ / "work" / "payload"; }
    ScratchDir scratch_;
};

TEST_F(ZipExtraction, WritesFilesAndFoldersWithTheirBits) {
    write_zip(archive(), {folder_member("bin/"), file_member("bin/quarvix-server", "node", 0755),
                          file_member("data/ca-bundle.pem", "ca", 0644),
                          file_member("tool", "s", 04755), ZipMember{"plain.txt", "p", 0}});

    updater::extract_zip_archive(archive(), root());

    EXPECT_EQ(read_bytes(root() / "bin" / "quarvix-server"), "node");
    EXPECT_EQ(read_bytes(root() / "data" / "ca-bundle.pem"), "ca");
    const auto mode = [&](const std::string& name) {
        return fs::status(root() / name).permissions() & fs::perms::mask;
    };
    EXPECT_EQ(mode("bin/quarvix-server"), static_cast<fs::perms>(0755));
    EXPECT_EQ(mode("data/ca-bundle.pem"), static_cast<fs::perms>(0644));
    EXPECT_EQ(mode("tool"), static_cast<fs::perms>(0755));
    EXPECT_EQ(mode("plain.txt"), static_cast<fs::perms>(0644));
}

TEST_F(ZipExtraction, LargeMembersComeOutWhole) {
    std::string big(3 * 1048576 + 5, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 % 253);
    }
    write_zip(archive(), {file_member("big.bin", big)});
    updater::extract_zip_archive(archive(), root());
    EXPECT_TRUE(read_bytes(root() / "big.bin") == big);
}

TEST_F(ZipExtraction, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    const fs::path outside = scratch_ / "outside";
    const std::vector<std::vector<ZipMember>> hostile = {
        {file_member("quarvix-server", "x"), file_member("../outside", "escaped")},
        {file_member("quarvix-server", "x"), file_member(outside.string(), "escaped")},
        {file_member("quarvix-server", "x"), link_member("link", outside.string()),
         file_member("link/inside", "escaped")},
        {link_member("quarvix-server", "/bin/sh")},
        {file_member("quarvix-server", "x"), ZipMember{"fifo", "", 0010644}},
    };
    for (const auto& members : hostile) {
        write_zip(archive(), members);
        EXPECT_THROW(updater::extract_zip_archive(archive(), root()), updater::ArchiveError)
            << members.back().name;
        EXPECT_FALSE(fs::exists(root())) << members.back().name;
        EXPECT_FALSE(fs::exists(outside)) << members.back().name;
    }
}

TEST_F(ZipExtraction, AFileThatIsNoArchiveFailsWithTheReadersError) {
    write_bytes(archive(), "not a zip archive at all");
    try {
        updater::extract_zip_archive(archive(), root());
        FAIL() << "read a file that is no archive";
    } catch (const updater::ArchiveError& error) {
        EXPECT_NE(std::string(error.what()).find("Archive de mise à jour illisible"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace update_test
