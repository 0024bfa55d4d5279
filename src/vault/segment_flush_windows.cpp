// Flushing received blob files on Windows. See segment_flush.hpp.
#include "vault/segment_flush.hpp"

namespace vault::segment_flush {

void start_writeback(support::files::ExclusiveFile&) noexcept {
    // No request to start a write-back without waiting: the flush does it all.
}

void flush_file(support::files::ExclusiveFile& file) {
    file.sync();  // _commit: FlushFileBuffers on the handle the file was written through
}

}  // namespace vault::segment_flush
