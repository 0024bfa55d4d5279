// Flushing received blob files on POSIX systems. See segment_flush.hpp.
#include "vault/segment_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vault::segment_flush {
namespace fs = std::filesystem;

namespace {

// The file open for reading, never through a link; -1 on failure (errno set).
int open_for_flush(const fs::path& file) {
    return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

void start_writeback(const fs::path& file) noexcept {
#ifdef __linux__
    const int fd = open_for_flush(file);
    if (fd < 0)
        return;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    (void)::close(fd);
#else
    (void)file;
#endif
}

void flush_file(const fs::path& file) {
    const int fd = open_for_flush(file);
    if (fd < 0)
        throw fs::filesystem_error("cannot open file", file,
                                   std::error_code(errno, std::generic_category()));
    if (::fsync(fd) != 0) {
        const int error = errno;
        (void)::close(fd);
        throw fs::filesystem_error("cannot flush file", file,
                                   std::error_code(error, std::generic_category()));
    }
    (void)::close(fd);
}

}  // namespace vault::segment_flush
