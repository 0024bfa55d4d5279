// Host information on Linux, macOS and other POSIX systems.
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/host.hpp"

#if defined(__linux__)
#include <linux/if_packet.h>
#include <sys/sysinfo.h>
#elif defined(__APPLE__)
#include <mach/mach.h>
#include <net/if_dl.h>
#include <sys/mount.h>
#include <sys/sysctl.h>
#elif defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
#include <net/if_dl.h>
#endif

namespace support::host {

namespace {

// "aa:bb:cc:dd:ee:ff": each byte as two lower-case hexadecimal digits, joined by colons. An
// address without bytes (tunnels, some virtual links) gives the empty text.
std::string hex_pairs(const unsigned char* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        // Two digits and the terminating NUL that snprintf adds fill the three bytes exactly.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(bytes[i]));
        // The colon goes before each byte but the first, so none trails: the bytes 0x0a, 0xff give
        // "0a:ff".
        if (i > 0) {
            text += ':';
        }
        text += pair;
    }
    return text;
}

#if defined(__linux__)
// One "Name:   12345 kB" figure of /proc/meminfo, in bytes; 0 when the line is missing.
std::uint64_t meminfo_bytes(const std::string& meminfo, const std::string& name) {
    std::istringstream lines(meminfo);
    std::string line;
    // The colon is part of the match, so a longer name that merely begins with the wanted one is
    // not taken for it.
    const std::string prefix = name + ":";
    while (std::getline(lines, line)) {
        // compare() clamps the range to the line's length, so a line shorter than the prefix just
        // differs and nothing throws.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            std::istringstream fields(line.substr(prefix.size()));
            std::uint64_t kibibytes = 0;
            // Extraction skips the padding and stops at the blank before "kB": "MemTotal:   16384
            // kB" yields 16384, returned as 16777216 bytes. A figure that does not parse gives 0,
            // like a missing line, and memory() then turns to sysinfo for it.
            if (fields >> kibibytes) {
                return kibibytes * 1024;
            }
            return 0;
        }
    }
    return 0;
}
#endif

}  // namespace

DiskSpace disk_space(const std::filesystem::path& path) {
#if defined(__APPLE__)
    // statfs: macOS's statvfs counts blocks in 32 bits, which a disk of more than 16 TiB of
    // 4 KiB blocks overflows; statfs's counts are 64-bit.
    struct statfs figures {};
    if (::statfs(path.c_str(), &figures) != 0) {
        throw std::filesystem::filesystem_error("statfs", path,
                                                std::error_code(errno, std::generic_category()));
    }
    DiskSpace space;
    // Both factors are widened before the product: 1048576 blocks of 4096 bytes are 2^32 bytes,
    // which 32-bit arithmetic would wrap to 0.
    space.total_bytes =
        static_cast<std::uint64_t>(figures.f_blocks) * static_cast<std::uint64_t>(figures.f_bsize);
    // f_bavail counts the blocks an unprivileged user may take; f_bfree would also include those
    // reserved for the superuser.
    space.available_bytes =
        static_cast<std::uint64_t>(figures.f_bavail) * static_cast<std::uint64_t>(figures.f_bsize);
    return space;
#else
    struct statvfs figures {};
    if (::statvfs(path.c_str(), &figures) != 0) {
        throw std::filesystem::filesystem_error("statvfs", path,
                                                std::error_code(errno, std::generic_category()));
    }
    DiskSpace space;
    // POSIX counts statvfs blocks in units of f_frsize, the fragment size. f_bsize is the
    // preferred I/O size and may differ, so it must not be the factor here.
    space.total_bytes =
        static_cast<std::uint64_t>(figures.f_blocks) * static_cast<std::uint64_t>(figures.f_frsize);
    space.available_bytes =
        static_cast<std::uint64_t>(figures.f_bavail) * static_cast<std::uint64_t>(figures.f_frsize);
    return space;
#endif
}

// Figures start at 0 and are set only from a source that answered, so a failed query leaves its
// field at 0 instead of throwing.
Memory memory() {
    Memory figures;
#if defined(__linux__)
    std::ifstream file("/proc/meminfo");
    if (file) {
        std::ostringstream text;
        // The text is read once as a stream, since files under /proc report a size of 0, and both
        // figures then come from the same reading.
        text << file.rdbuf();
        figures.total_bytes = meminfo_bytes(text.str(), "MemTotal");
        figures.available_bytes = meminfo_bytes(text.str(), "MemAvailable");
    }
    if (figures.total_bytes == 0 || figures.available_bytes == 0) {
        // Kernels before 3.14 have no MemAvailable; free plus buffers approximates it.
        struct sysinfo info {};
        if (::sysinfo(&info) == 0) {
            // sysinfo counts in units of mem_unit bytes; a unit of 0 is taken as plain bytes, so
            // that the products below do not become 0.
            const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
            // Each figure is replaced only if still 0: a total already read from /proc/meminfo
            // stays when just the available one is missing.
            if (figures.total_bytes == 0) {
                figures.total_bytes = static_cast<std::uint64_t>(info.totalram) * unit;
            }
            if (figures.available_bytes == 0) {
                figures.available_bytes =
                    (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit;
            }
        }
    }
#elif defined(__APPLE__)
    // Total: the hw.memsize figure. Available: free pages plus the inactive ones the system
    // hands out again on demand, from the Mach virtual-memory statistics (macOS has no
    // _SC_AVPHYS_PAGES).
    std::uint64_t total = 0;
    // In and out argument: the room in `total` on entry, the bytes written on return.
    std::size_t length = sizeof total;
    if (::sysctlbyname("hw.memsize", &total, &length, nullptr, 0) == 0) {
        figures.total_bytes = total;
    }
    const mach_port_t host_port = ::mach_host_self();
    vm_size_t page_size = 0;
    vm_statistics64_data_t statistics{};
    // Also in and out, but counted in integers of the statistics structure, not in bytes.
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (::host_page_size(host_port, &page_size) == KERN_SUCCESS &&
        ::host_statistics64(host_port, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&statistics),
                            &count) == KERN_SUCCESS) {
        figures.available_bytes =
            (static_cast<std::uint64_t>(statistics.free_count) + statistics.inactive_count) *
            static_cast<std::uint64_t>(page_size);
    }
    // mach_host_self() hands out a send right each time; give it back.
    (void)::mach_port_deallocate(::mach_task_self(), host_port);
#else
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    // sysconf answers -1 for what it cannot tell; the test keeps that from becoming a huge
    // unsigned figure.
    if (page_size > 0 && pages > 0) {
        figures.total_bytes = static_cast<std::uint64_t>(pages) * page_size;
    }
#if defined(_SC_AVPHYS_PAGES)
    const long free_pages = ::sysconf(_SC_AVPHYS_PAGES);
    if (page_size > 0 && free_pages > 0) {
        figures.available_bytes = static_cast<std::uint64_t>(free_pages) * page_size;
    }
#endif
#endif
    return figures;
}

unsigned logical_processors() {
    unsigned count = std::thread::hardware_concurrency();
    if (count == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        // A failed sysconf (-1) becomes 0, the value that stands for "unknown".
        count = online > 0 ? static_cast<unsigned>(online) : 0;
    }
    return count;
}

std::vector<std::string> link_layer_addresses() {
    std::vector<std::string> addresses;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        // A failed enumeration gives an empty list, the same as a host without such addresses.
        return addresses;
    }
    // Frees the whole list on every way out, a throwing push_back included; the entries are only
    // borrowed in the loop.
    std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owner(list, ::freeifaddrs);
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is checked before
        // its family is read.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
#if defined(__linux__)
        // An interface appears once per address; only the AF_PACKET entry holds the link-layer
        // one, so its IPv4 and IPv6 entries are passed over.
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
            std::size_t length = link->sll_halen;
            // sll_addr holds 8 bytes, while some links have longer addresses (InfiniBand's take
            // 20); the cap keeps hex_pairs inside the array.
            if (length > sizeof link->sll_addr) {
                length = sizeof link->sll_addr;
            }
            addresses.push_back(hex_pairs(link->sll_addr, length));
        }
#elif defined(AF_LINK)
        if (entry->ifa_addr->sa_family == AF_LINK) {
            const auto* link = reinterpret_cast<const struct sockaddr_dl*>(entry->ifa_addr);
            // sockaddr_dl stores the interface name ahead of the address; LLADDR steps over it,
            // and sdl_alen is the address's length alone.
            addresses.push_back(
                hex_pairs(reinterpret_cast<const unsigned char*>(LLADDR(link)), link->sdl_alen));
        }
#endif
    }
    return addresses;
}

std::string host_name() {
    // The array is zeroed and gethostname is told of one byte less, so the last byte stays NUL
    // even if a truncated name comes back unterminated.
    char name[256 + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

std::string home_directory() {
    // An empty HOME counts as unset and falls through to the account database.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    // sysconf gives -1 when there is no fixed limit; 16 KiB is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with `found` null when the user has no entry, so both are tested. The
    // strings of `entry` point into `buffer`; the returned std::string copies the folder before
    // the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "";
}

std::string system_description() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        // Keeps the shape of the description with its three fields empty; a successful call gives,
        // say, "Linux 6.1.0 (x86_64)".
        return " ()";
    }
    return std::string(names.sysname) + " " + names.release + " (" + names.machine + ")";
}

}  // namespace support::host
