// Host information for the snapshot: file-system space, memory, processors, link-layer
// addresses, host name and system description. OS-specific code lives in host_posix.cpp and
// host_windows.cpp. Thread-safe: every call queries the host afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace support::host {

struct DiskSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;  // free space available to the node's user
};
// Throws std::filesystem::filesystem_error when the space cannot be read.
DiskSpace disk_space(const std::filesystem::path& path);

struct Memory {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

// Total physical memory and the memory available to new work; 0 for a value the host does not
// give.
Memory memory();

// Logical processor count; 0 when the host cannot tell.
unsigned logical_processors();

// Link-layer addresses in the host's enumeration order (interfaces in order, then each
// interface's addresses), in the host's usual text form ("aa:bb:cc:dd:ee:ff" on Linux).
std::vector<std::string> link_layer_addresses();

// The host name; empty when the host does not give one.
std::string host_name();

// The current user's home directory: HOME (USERPROFILE on Windows), else the account
// database; empty when neither tells.
std::string home_directory();

// "{system} {release} ({machine})", as the host reports them.
std::string system_description();


}  // namespace support::host
