// Waiting until what was written through a descriptor is on the disk itself, not merely handed
// to the drive: the one flush every durable write of the node ends with (a file before its
// rename, the folder after it, a received blob, a record).
//
// Linux and other POSIX systems: fsync, which reaches the medium. macOS: fsync there only hands
// the data to the drive, which may keep it in its cache across a power cut, so the flush is
// fcntl(F_FULLFSYNC), which asks the drive to write its cache out; a file system that refuses
// it (some network and FAT volumes) gets fsync instead. Windows: _commit (FlushFileBuffers).
//
// Per-OS code: disk_flush_posix.cpp, disk_flush_macos.cpp, disk_flush_windows.cpp.
//
// Thread-safety: any thread, any descriptor the caller owns.
#pragma once

namespace support::disk_flush {

// 0 once the content written through `descriptor` (a file's, or a folder's for its entries) is
// on stable storage, else the errno of the failure.
int flush_descriptor(int descriptor) noexcept;

}  // namespace support::disk_flush
