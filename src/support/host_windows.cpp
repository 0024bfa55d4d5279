// Host information on Windows.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Order matters: winsock2 before windows, and both before the IP helper API.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/host.hpp"

#if defined(_MSC_VER)
#pragma comment(lib, "iphlpapi.lib")
#endif

namespace support::host {

namespace {

// Converts UTF-16 to UTF-8 in two calls, the first to measure and the second to fill. A failed
// measurement gives the empty text.
std::string narrow(const std::wstring& wide) {
    if (wide.empty()) {
        return "";
    }
    // The length is passed explicitly, so the size returned counts no terminator and fits the
    // string exactly: a lone "é" measures 2.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), text.data(),
                              size, nullptr, nullptr);
    }
    return text;
}

// An unset variable and an empty one both give the empty text, which home_directory relies on to
// choose its fallback.
std::string environment_text(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value == nullptr ? std::string() : narrow(value);
}

// Windows' usual form of a link-layer address: "AA-BB-CC-DD-EE-FF".
std::string hex_pairs(const unsigned char* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(bytes[i]));
        // As the dash precedes each byte but the first, an address without bytes gives the empty
        // text.
        if (i > 0) {
            text += '-';
        }
        text += pair;
    }
    return text;
}

}  // namespace

DiskSpace disk_space(const std::filesystem::path& path) {
    // This overload throws filesystem_error itself, which is the failure the header promises.
    const std::filesystem::space_info figures = std::filesystem::space(path);
    return DiskSpace{figures.capacity, figures.available};
}

Memory memory() {
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in beforehand.
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) {
        return {};
    }
    return Memory{status.ullTotalPhys, status.ullAvailPhys};
}

unsigned logical_processors() {
    // Windows splits processors into groups of at most 64; asking for all groups counts those
    // beyond the first. A result of 0 means failure and leads to the standard library's figure.
    const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count > 0 ? static_cast<unsigned>(count) : std::thread::hardware_concurrency();
}

std::vector<std::string> link_layer_addresses() {
    std::vector<std::string> addresses;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // Starts as "too small" so that the loop runs at least once.
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs into `size`, and the next turn grows the
    // buffer to it. Adapters may appear between two calls, so that size can be outdated too; three
    // attempts bound the loop.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Covers a host without adapters as well as a buffer still too small after the last attempt:
    // both give an empty list.
    if (result != NO_ERROR) {
        return addresses;
    }
    // The entries and their links all lie inside `buffer`, which must therefore stay alive and
    // unresized during the walk; nothing is freed separately.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        // An adapter without a physical address has length 0 and still adds an entry, the empty
        // text.
        addresses.push_back(hex_pairs(adapter->PhysicalAddress, adapter->PhysicalAddressLength));
    }
    return addresses;
}

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 256] = {};
    // Counted in characters, not bytes, as the call expects.
    DWORD length = static_cast<DWORD>(sizeof name / sizeof name[0]);
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &length)) {
        return "";
    }
    // On success `length` has become the number of characters without the terminator.
    return narrow(std::wstring(name, length));
}

std::string home_directory() {
    std::string home = environment_text(L"USERPROFILE");
    if (home.empty()) {
        // HOMEPATH begins with a backslash, so plain joining works: "C:" and "\Users\name" give
        // "C:\Users\name". With neither set the result is empty.
        home = environment_text(L"HOMEDRIVE") + environment_text(L"HOMEPATH");
    }
    return home;
}

std::string system_description() {
    // RtlGetVersion reports the true release; GetVersionEx is capped by the manifest.
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    std::string release;
    // ntdll is already loaded in the process; this handle adds no reference, so there is none to
    // release.
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll"); ntdll != nullptr) {
        auto get_version = reinterpret_cast<RtlGetVersionFunction>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        OSVERSIONINFOW info{};
        // The size must be set before the call, which uses it to recognise the structure.
        info.dwOSVersionInfoSize = sizeof info;
        // The function returns an NTSTATUS, where 0 is success. On failure `release` stays empty.
        if (get_version != nullptr && get_version(&info) == 0) {
            release = std::to_string(info.dwMajorVersion);
        }
    }
    // The native variant reports the machine's architecture even to a 32-bit process running on
    // 64-bit Windows.
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    std::string machine;
    switch (system.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            machine = "AMD64";
            break;
        case PROCESSOR_ARCHITECTURE_ARM64:
            machine = "ARM64";
            break;
        case PROCESSOR_ARCHITECTURE_INTEL:
            machine = "x86";
            break;
        default:
            machine = "";
            break;
    }
    // Major version 10 on AMD64 gives "Windows 10 (AMD64)"; an architecture not listed above
    // leaves the parentheses empty.
    return "Windows " + release + " (" + machine + ")";
}

}  // namespace support::host

#endif  // _WIN32
