// Getting a received blob's files onto stable storage, per operating system
// (segment_flush_posix.cpp / segment_flush_windows.cpp).
//
// A store writes a large blob segment after segment while the download goes on. Waiting for
// each segment to reach the disk there and then would leave the network idle meanwhile, and
// waiting only at the end would leave the disk idle during the download. So a full segment's
// write-back is started at once without waiting (`start_writeback`), and the store waits for
// every segment only once the whole blob is in (`flush_file`): the disk works while the
// download goes on, and nothing is recorded before everything is on stable storage.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <filesystem>

namespace vault::segment_flush {

// Asks the system to start writing the file's pending data to the disk now, without waiting
// for it (Linux: sync_file_range); does nothing where the system has no such request. Only a
// hint: failures are ignored.
void start_writeback(const std::filesystem::path& file) noexcept;

// Waits until the file's content is on stable storage (fsync; _commit on Windows). Throws
// std::filesystem::filesystem_error when the file cannot be opened or flushed.
void flush_file(const std::filesystem::path& file);

}  // namespace vault::segment_flush
