// Paging the executable's start-up pages out on Linux. See resident_code.hpp.
#include "support/resident_code.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace support::resident_code {

void release_start_up_pages() noexcept {
    // Through the link, whose target is the running executable even once an update has
    // replaced its file (its path then reads "(deleted)").
    release_pages_of("/proc/self/exe");
}

void release_pages_of(const std::filesystem::path& file) noexcept {
#if defined(__linux__) && defined(MADV_PAGEOUT)
    try {
        // The file by its device and inode, as the process's map names them.
        struct stat self {};
        if (::stat(file.c_str(), &self) != 0)
            return;
        char self_device[32];
        std::snprintf(self_device, sizeof(self_device), "%02x:%02x", major(self.st_dev),
                      minor(self.st_dev));
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            // "start-end perms offset device inode path"
            std::istringstream fields(line);
            std::string range, perms, offset, device;
            std::uint64_t inode = 0;
            if (!(fields >> range >> perms >> offset >> device >> inode))
                continue;
            // Code and read-only data only: a writable mapping may hold the process's own
            // changes, which would need swap to page out.
            if (inode != static_cast<std::uint64_t>(self.st_ino) || device != self_device ||
                perms.size() < 2 || perms[1] == 'w')
                continue;
            const std::size_t dash = range.find('-');
            if (dash == std::string::npos)
                continue;
            const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
            const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
            (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
        }
    } catch (...) {
        // An unreadable or unexpected map changes nothing: the pages stay resident.
    }
#else
    (void)file;
#endif
}

}  // namespace support::resident_code
