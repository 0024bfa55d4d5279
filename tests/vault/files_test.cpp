// Owner-only exclusive files, atomic replacement and the temporary-file guard.
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/crypto.hpp"

namespace {
namespace fs = std::filesystem;
using namespace support::files;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qvix-files-test-" + support::crypto::random_hex(8));
        fs::create_directories(dir_ / "inner");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(FilesTest, ExclusiveFileIsOwnerOnlyAndNamedInsideItsFolder) {
    ExclusiveFile file = ExclusiveFile::create(dir_ / "inner", "qvix-../../x/", ".blob");
    file.write("hello");
    file.close();
    EXPECT_EQ(file.path().parent_path(), dir_ / "inner");
    const std::string name = file.path().filename().string();
    EXPECT_EQ(name.rfind("qvix-", 0), 0u) << name;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.substr(name.size() - 5), ".blob");
    EXPECT_EQ(read_text(file.path()), "hello");
#ifndef _WIN32
    EXPECT_EQ(fs::status(file.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(FilesTest, CreateAtRefusesAnExistingFileOrLink) {
    std::ofstream(dir_ / "taken") << "keep";
    EXPECT_THROW(ExclusiveFile::create_at(dir_ / "taken"), fs::filesystem_error);
    EXPECT_EQ(read_text(dir_ / "taken"), "keep");
#ifndef _WIN32
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
    EXPECT_THROW(ExclusiveFile::create_at(dir_ / "link"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
#endif
}

TEST_F(FilesTest, AtomicReplaceSwapsContentAndConsumesSource) {
    std::ofstream(dir_ / "target") << "old";
    std::ofstream(dir_ / "source") << "new";
    atomic_replace(dir_ / "source", dir_ / "target");
    EXPECT_EQ(read_text(dir_ / "target"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "source"));
}

TEST_F(FilesTest, GuardRemovesUnlessReleased) {
    std::ofstream(dir_ / "dropped") << "x";
    std::ofstream(dir_ / "kept") << "x";
    { TempFileGuard guard(dir_ / "dropped"); }
    {
        TempFileGuard guard(dir_ / "kept");
        guard.release();
    }
    EXPECT_FALSE(fs::exists(dir_ / "dropped"));
    EXPECT_TRUE(fs::exists(dir_ / "kept"));
}

TEST_F(FilesTest, InputFileReadsInPiecesToTheEnd) {
    std::ofstream(dir_ / "data", std::ios::binary) << "abcdefg";
    InputFile in(dir_ / "data");
    char buffer[3];
    EXPECT_EQ(in.read(buffer, 3), 3u);
    EXPECT_EQ(in.read(buffer, 3), 3u);
    EXPECT_EQ(in.read(buffer, 3), 1u);
    EXPECT_EQ(in.read(buffer, 3), 0u);
    EXPECT_THROW(InputFile(dir_ / "absent"), fs::filesystem_error);
}

}  // namespace
