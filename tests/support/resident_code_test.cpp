// Paging out a file's read-only mappings: the process's resident memory backed by files falls,
// and the mapped bytes still read back right (from the file, as they are touched again).
#include "support/resident_code.hpp"

#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <fstream>
#include <string>

#include "support/tls_test_server.hpp"

namespace support::resident_code {
namespace {

#ifdef __linux__
// RssFile of this process, in KiB (the pages of files mapped in).
long resident_file_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssFile:", 0) == 0)
            return std::stol(line.substr(8));
    }
    return -1;
}

// A file that only this process maps (the test executable may be mapped by other test
// processes running beside it, and the kernel leaves shared pages alone).
TEST(ResidentCode, ReadOnlyPagesOfAMappedFileAreGivenBackAndReadAgainRight) {
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    http_test::TempDir dir;
    std::string bytes(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i)
        bytes[i] = static_cast<char>(i * 31 / 7);
    const std::filesystem::path path = dir.write_file("code.bin", bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);  // clean pages: paged out by dropping them
    void* mapped = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::string_view view(static_cast<const char*>(mapped), kSize);
    ASSERT_EQ(view, bytes);  // every page touched, so resident

    const long before = resident_file_kib();
    release_pages_of(path);
    const long after = resident_file_kib();
    EXPECT_LT(after, before - 4096) << "RssFile " << before << " KiB then " << after << " KiB";
    EXPECT_EQ(view, bytes);
    ::munmap(mapped, kSize);
}
#endif

TEST(ResidentCode, TheRunningExecutableKeepsWorkingAfterItsPagesAreGivenBack) {
    release_start_up_pages();
    release_start_up_pages();
    release_pages_of("/no/such/file");
    SUCCEED();
}

}  // namespace
}  // namespace support::resident_code
