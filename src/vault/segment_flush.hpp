// Getting a received blob's files onto stable storage, per operating system
// (segment_flush_posix.cpp / segment_flush_windows.cpp).
//
// A store writes a large blob segment after segment while the download goes on. Waiting for
// each segment to reach the disk there and then would leave the network idle meanwhile, and
// waiting only at the end would leave the disk idle during the download. So a full segment's
// write-back is started at once without waiting (`start_writeback`), and the store waits for
// it a little later (`flush_file`), by when the disk has mostly done it: the disk works while
// the download goes on, and nothing is recorded before everything is on stable storage.
//
// Both work through the descriptor the file was written with, never one opened afresh: a
// write-back error is reported to the descriptors open when it happens (and, on Linux, to
// none at all once the system has let go of the file in between), so only that one is sure
// to see it.
//
// Thread-safety: the functions keep no state.
#pragma once

#include "support/files.hpp"

namespace vault::segment_flush {

// Asks the system to start writing the file's pending data to the disk now, without waiting
// for it (Linux: sync_file_range); does nothing where the system has no such request. Only a
// hint: failures are ignored.
void start_writeback(support::files::ExclusiveFile& file) noexcept;

// Waits until the file's content is on stable storage (ExclusiveFile::sync: fsync, F_FULLFSYNC
// on macOS, FlushFileBuffers through _commit on Windows). Throws std::filesystem::filesystem_error when the flush fails.
void flush_file(support::files::ExclusiveFile& file);

}  // namespace vault::segment_flush
