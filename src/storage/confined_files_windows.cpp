// Confined access below the storage root on Windows: each folder on the way is checked for a
// reparse point (link, junction, mount point) before the next is looked at, the file is opened
// with FILE_FLAG_OPEN_REPARSE_POINT and without FILE_SHARE_DELETE (so that neither it nor the
// folders above it can be renamed while it is open), and its final path must still lie below
// the root's. See confined_files.hpp.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

#include "storage/confined_files.hpp"

namespace tunnel_client::confined {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_last_error(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path,
                               std::error_code(static_cast<int>(error), std::system_category()));
}

[[noreturn]] void refuse() {
    throw std::runtime_error(std::string(OUTSIDE_STORAGE_ROOT_MESSAGE));
}

HANDLE handle_of(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// The final path of an open handle, without the "\\?\" prefix.
fs::path final_path(HANDLE handle) {
    wchar_t buffer[32768];
    const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer, 32768, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= 32768) {
        return {};
    }
    std::wstring text(buffer, length);
    if (text.rfind(L"\\\\?\\", 0) == 0) {
        text.erase(0, 4);
    }
    return fs::path(text);
}

fs::path final_path_of_folder(const fs::path& folder) {
    const HANDLE handle =
        ::CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw_last_error("cannot open the storage root", folder, ::GetLastError());
    }
    fs::path path = final_path(handle);
    ::CloseHandle(handle);
    return path;
}

// Checks each folder on the way: false when one is missing (or is a file).
bool walk_folders(const fs::path& root, const std::vector<std::string>& components) {
    fs::path folder = root;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folder /= fs::path(std::u8string(components[i].begin(), components[i].end()));
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return false;
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            refuse();
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return false;
        }
    }
    return true;
}

bool lies_below(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::optional<ConfinedFile> ConfinedFile::open(const fs::path& root,
                                               const std::vector<std::string>& components) {
    const fs::path named = joined(root, components);
    if (!walk_folders(root, components)) {
        return std::nullopt;
    }
    const HANDLE handle =
        ::CreateFileW(named.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        throw_last_error("cannot open file", named, error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        throw_last_error("cannot examine file", named, error);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::CloseHandle(handle);
        refuse();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(handle);
        throw_last_error("not a regular file", named, ERROR_DIRECTORY);
    }
    // The folders were checked one by one; the file's final path tells where it really is.
    const fs::path reopen = final_path(handle);
    if (reopen.empty() || !lies_below(reopen, final_path_of_folder(root))) {
        ::CloseHandle(handle);
        refuse();
    }
    return ConfinedFile(named, reinterpret_cast<std::intptr_t>(handle), reopen);
}

ConfinedFile::ConfinedFile(ConfinedFile&& other) noexcept
    : named_(std::move(other.named_)), handle_(other.handle_), reopen_(std::move(other.reopen_)) {
    other.handle_ = -1;
}

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) {
            ::CloseHandle(handle_of(handle_));
        }
        named_ = std::move(other.named_);
        handle_ = other.handle_;
        reopen_ = std::move(other.reopen_);
        other.handle_ = -1;
    }
    return *this;
}

ConfinedFile::~ConfinedFile() {
    if (handle_ != -1) {
        ::CloseHandle(handle_of(handle_));
    }
}

fs::path ConfinedFile::reopen_path() const {
    return reopen_;
}

std::uint64_t ConfinedFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(handle_), &size)) {
        throw_last_error("cannot examine file", named_, ::GetLastError());
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t ConfinedFile::read(void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        DWORD n = 0;
        if (!::ReadFile(handle_of(handle_), bytes + got, wanted, &n, nullptr)) {
            throw_last_error("cannot read file", named_, ::GetLastError());
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

void ConfinedFile::rewind() {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(handle_of(handle_), start, nullptr, FILE_BEGIN)) {
        throw_last_error("cannot rewind file", named_, ::GetLastError());
    }
}

bool remove_file(const fs::path& root, const std::vector<std::string>& components) {
    if (!walk_folders(root, components)) {
        return false;
    }
    const fs::path target = joined(root, components);
    // DeleteFileW removes a link itself, never its target.
    if (!::DeleteFileW(target.c_str())) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return false;
        }
        throw_last_error("cannot remove file", target, error);
    }
    return true;
}

void remove_empty_folder(const fs::path& root,
                         const std::vector<std::string>& components) noexcept {
    try {
        if (walk_folders(root, components)) {
            // Removes an empty folder, or a junction itself (never what it points to).
            (void)::RemoveDirectoryW(joined(root, components).c_str());
        }
    } catch (...) {
        // Removing the segment folder is a courtesy: a failure leaves it in place.
    }
}

bool folders_on_the_way_exist(const fs::path& root, const std::vector<std::string>& components) {
    return walk_folders(root, components);
}

}  // namespace tunnel_client::confined

#endif  // _WIN32
