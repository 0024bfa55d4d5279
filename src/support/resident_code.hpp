// Giving back the memory that the node's own code took while starting.
//
// Start-up runs code that an idle node never runs again (settings, the vault's opening, the
// first profile and heartbeat, TLS set-up): its pages stay resident, and the kernel maps the
// pages around each one touched as well, so most of the executable ends up counted in the
// node's resident memory for good. Paging them out once start-up is over leaves resident only
// what the node's passes touch again, read back from the executable file as they need it.
#pragma once

#include <filesystem>

namespace support::resident_code {

// Asks the kernel to page out this process's read-only mappings of `file` (matched by device
// and inode), on Linux; elsewhere, and when the kernel refuses, does nothing. The kernel leaves
// alone the pages another process maps too. Never throws.
void release_pages_of(const std::filesystem::path& file) noexcept;

// `release_pages_of` the running executable: its code and read-only data (MADV_PAGEOUT, Linux
// 5.4 and later). Only clean pages of the executable file are affected: no data is lost, and
// nothing is written. Never throws.
void release_start_up_pages() noexcept;

}  // namespace support::resident_code
