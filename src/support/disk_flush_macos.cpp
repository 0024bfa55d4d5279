// The flush to stable storage on macOS. See disk_flush.hpp.
#include "support/disk_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace support::disk_flush {

int flush_descriptor(int descriptor) noexcept {
    if (::fcntl(descriptor, F_FULLFSYNC) != -1) {
        return 0;
    }
    // A descriptor that is no file of this process fails the same way with fsync; a file
    // system without the drive-cache flush (ENOTSUP, EINVAL, ENOTTY) gets the ordinary one.
    if (errno == EBADF) {
        return EBADF;
    }
    return ::fsync(descriptor) == 0 ? 0 : errno;
}

}  // namespace support::disk_flush
