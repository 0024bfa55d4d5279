// Flushing received blob files on POSIX systems. See segment_flush.hpp.
#include "vault/segment_flush.hpp"

#include <fcntl.h>

namespace vault::segment_flush {

void start_writeback(support::files::ExclusiveFile& file) noexcept {
#ifdef __linux__
    if (file.descriptor() >= 0)
        (void)::sync_file_range(file.descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
}

void flush_file(support::files::ExclusiveFile& file) {
    file.sync();
}

}  // namespace vault::segment_flush
