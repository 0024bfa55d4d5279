// Flushing received blob files on Windows. See segment_flush.hpp.
#include "vault/segment_flush.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <system_error>

namespace vault::segment_flush {
namespace fs = std::filesystem;

void start_writeback(const fs::path&) noexcept {
    // No request to start a write-back without waiting: the flush at the end does it all.
}

void flush_file(const fs::path& file) {
    // _commit needs a descriptor open for writing.
    const int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        throw fs::filesystem_error("cannot open file", file,
                                   std::error_code(errno, std::generic_category()));
    if (::_commit(fd) != 0) {
        const int error = errno;
        (void)::_close(fd);
        throw fs::filesystem_error("cannot flush file", file,
                                   std::error_code(error, std::generic_category()));
    }
    (void)::_close(fd);
}

}  // namespace vault::segment_flush
