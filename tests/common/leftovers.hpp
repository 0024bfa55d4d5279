// Test helpers for the sweeps of killed writers' leftovers: planting entries that look as a
// killed process left them (last changed well before the test process started), and listing
// what a folder holds afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "common/file_bytes.hpp"

namespace test_support {

// How long before now a planted leftover last changed: well before any test process started.
inline constexpr std::chrono::hours LEFTOVER_AGE{1};

// Sets the entry's own last-change time (a link's own, never its target's).
inline void set_last_change(const std::filesystem::path& entry,
                            std::chrono::system_clock::time_point when) {
#ifdef _WIN32
    // FILETIME: 100 ns steps since 1601-01-01.
    const long long steps =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() /
            100 +
        11644473600LL * 10000000LL;
    FILETIME time{static_cast<DWORD>(steps & 0xFFFFFFFF), static_cast<DWORD>(steps >> 32)};
    const HANDLE handle = ::CreateFileW(
        entry.c_str(), FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const bool done =
        handle != INVALID_HANDLE_VALUE && ::SetFileTime(handle, nullptr, nullptr, &time);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    if (!done) {
        throw std::runtime_error("cannot age " + entry.string());
    }
#else
    const auto since_epoch = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const struct timespec time {
        static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())
    };
    const struct timespec times[2] = {time, time};
    if (::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("cannot age " + entry.string());
    }
#endif
}

// Last changed LEFTOVER_AGE ago: before the process that sweeps started.
inline void make_old(const std::filesystem::path& entry) {
    set_last_change(entry, std::chrono::system_clock::now() - LEFTOVER_AGE);
}

// A file with `content`, left as a killed writer would have left it.
inline std::filesystem::path plant_old_file(const std::filesystem::path& path,
                                            const std::string& content = "leftover") {
    write_bytes(path, content);
    make_old(path);
    return path;
}

// The names directly in `folder`.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace test_support
