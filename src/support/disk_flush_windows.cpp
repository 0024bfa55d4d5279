// The flush to stable storage on Windows. See disk_flush.hpp.
#include "support/disk_flush.hpp"

#include <io.h>

#include <cerrno>

namespace support::disk_flush {

int flush_descriptor(int descriptor) noexcept {
    return ::_commit(descriptor) == 0 ? 0 : errno;
}

}  // namespace support::disk_flush
