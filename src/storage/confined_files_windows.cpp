// Confined access below the storage root on Windows. The components are first held to the
// names that Windows takes as written (windows_names.hpp): no trailing dot or space, no stream,
// no device. Then each folder on the way is opened, a reparse point (link, junction, mount
// point) there refused before the next is looked at, and so is the entry at the end, with
// FILE_FLAG_OPEN_REPARSE_POINT; the file read is opened without FILE_SHARE_DELETE (so that
// neither it nor the folders above it can be renamed while it is open). The final path of every
// handle so opened must lie below the root's and outside the vault folder: whatever alias
// Windows resolved on the way (a short name, another letter case), the place itself decides.
// Removals go through the handle that was checked. See confined_files.hpp.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "storage/confined_files.hpp"
#include "storage/windows_names.hpp"
#include "vault/local_vault.hpp"

namespace tunnel_client::confined {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

// A handle closed when it goes out of scope, unless released.
class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (valid()) {
            ::CloseHandle(handle_);
        }
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

  private:
    HANDLE handle_;
};

// An entry below the root, opened itself even when it is a reparse point.
OwnedHandle open_entry(const fs::path& path, DWORD access, DWORD share, DWORD flags) {
    return OwnedHandle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                     flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
    const HANDLE handle = ::CreateFileW(folder.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw_last_error("cannot open the storage root", folder, ::GetLastError());
    }
    fs::path path = final_path(handle);
    ::CloseHandle(handle);
    return path;
}

bool is_vault_folder_name(const fs::path& name) {
    static const fs::path vault_name{std::string(vault::VAULT_DIRNAME)};
    // The letter case as the file system compares it.
    return ::CompareStringOrdinal(name.c_str(), -1, vault_name.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The final path of `handle`, which must lie below the root's (`root_final`) and outside the
// vault folder.
fs::path confined_final_path(HANDLE handle, const fs::path& root_final) {
    const fs::path path = final_path(handle);
    if (path.empty() || root_final.empty()) {
        refuse();
    }
    const fs::path relative = path.lexically_relative(root_final);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == "." ||
        is_vault_folder_name(*relative.begin())) {
        refuse();
    }
    return path;
}

// The root's final path, once no component is one that Windows reads as another name.
fs::path checked_root(const fs::path& root, const std::vector<std::string>& components) {
    for (const std::string& component : components) {
        if (names_something_else_on_windows(component)) {
            refuse();
        }
    }
    return final_path_of_folder(root);
}

// Opens and checks each folder on the way: false when one is missing (or is a file).
bool walk_folders(const fs::path& root, const fs::path& root_final,
                  const std::vector<std::string>& components) {
    fs::path folder = root;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folder /= fs::path(std::u8string(components[i].begin(), components[i].end()));
        const OwnedHandle handle =
            open_entry(folder, FILE_READ_ATTRIBUTES, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!handle.valid() || !::GetFileInformationByHandle(handle.get(), &info)) {
            return false;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            refuse();
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return false;
        }
        (void)confined_final_path(handle.get(), root_final);
    }
    return true;
}

// Marks the entry that `handle` holds (opened with DELETE) for removal once it is closed.
bool mark_for_removal(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

}  // namespace

std::optional<ConfinedFile> ConfinedFile::open(const fs::path& root,
                                               const std::vector<std::string>& components) {
    const fs::path named = joined(root, components);
    const fs::path root_final = checked_root(root, components);
    if (!walk_folders(root, root_final, components)) {
        return std::nullopt;
    }
    OwnedHandle handle =
        open_entry(named, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!handle.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        throw_last_error("cannot open file", named, error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) {
        throw_last_error("cannot examine file", named, ::GetLastError());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refuse();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw_last_error("not a regular file", named, ERROR_DIRECTORY);
    }
    const fs::path reopen = confined_final_path(handle.get(), root_final);
    return ConfinedFile(named, reinterpret_cast<std::intptr_t>(handle.release()), reopen);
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
    const fs::path root_final = checked_root(root, components);
    if (!walk_folders(root, root_final, components)) {
        return false;
    }
    const fs::path target = joined(root, components);
    // A link is opened, and so removed, itself, never its target; a folder fails to open.
    const OwnedHandle handle = open_entry(target, DELETE | FILE_READ_ATTRIBUTES, kShareAll, 0);
    if (!handle.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return false;
        }
        throw_last_error("cannot remove file", target, error);
    }
    (void)confined_final_path(handle.get(), root_final);
    if (!mark_for_removal(handle.get())) {
        throw_last_error("cannot remove file", target, ::GetLastError());
    }
    return true;
}

void remove_empty_folder(const fs::path& root,
                         const std::vector<std::string>& components) noexcept {
    try {
        const fs::path root_final = checked_root(root, components);
        if (!walk_folders(root, root_final, components)) {
            return;
        }
        const OwnedHandle handle =
            open_entry(joined(root, components), DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                       FILE_FLAG_BACKUP_SEMANTICS);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!handle.valid() || !::GetFileInformationByHandle(handle.get(), &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return;
        }
        (void)confined_final_path(handle.get(), root_final);
        // Removes an empty folder, or a junction itself (never what it points to); a folder
        // that still holds entries refuses.
        (void)mark_for_removal(handle.get());
    } catch (...) {
        // Removing the segment folder is a courtesy: a failure leaves it in place.
    }
}

bool folders_on_the_way_exist(const fs::path& root, const std::vector<std::string>& components) {
    return walk_folders(root, checked_root(root, components), components);
}

}  // namespace tunnel_client::confined

#endif  // _WIN32
