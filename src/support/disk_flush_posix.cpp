// The flush to stable storage on Linux and other POSIX systems. See disk_flush.hpp.
#include "support/disk_flush.hpp"

#include <unistd.h>

#include <cerrno>

namespace support::disk_flush {

int flush_descriptor(int descriptor) noexcept {
    return ::fsync(descriptor) == 0 ? 0 : errno;
}

}  // namespace support::disk_flush
