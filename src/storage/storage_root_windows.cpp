// The storage root's system facts on Windows: the system's folders from the environment the
// system sets (SystemRoot, ProgramFiles, ProgramData, ...), owners as SID texts, "writable by
// others" as a DACL entry that lets Everyone, Authenticated Users, Users or Guests add or
// delete entries, owner-only folder creation that refuses a reparse point, and no mount table (a
// missing drive simply does not exist).
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "storage/storage_root.hpp"
#include "support/windows_acl.hpp"

#if defined(_MSC_VER)
#pragma comment(lib, "advapi32.lib")
#endif

namespace tunnel_client::storage_roots {

namespace fs = std::filesystem;

namespace {

// The code comes in as an argument rather than from GetLastError, because GetNamedSecurityInfoW
// returns its error and create_one_folder makes another system call before it throws.
// system_category reads the number as a Win32 error.
[[noreturn]] void throw_last_error(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path,
                               std::error_code(static_cast<int>(error), std::system_category()));
}

// An unset variable and an empty one both give an empty path, which callers must test before using
// it.
fs::path environment_path(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value == nullptr || *value == L'\0' ? fs::path() : fs::path(value);
}

bool is_broad_group(PSID sid) {
    for (WELL_KNOWN_SID_TYPE type :
         {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinBuiltinGuestsSid}) {
        if (::IsWellKnownSid(sid, type)) {
            return true;
        }
    }
    return false;
}

}  // namespace

SystemFolders system_folders() {
    SystemFolders folders;
    const fs::path system_drive = environment_path(L"SystemDrive").empty()
                                      ? fs::path(L"C:\\")
                                      : environment_path(L"SystemDrive") / L"";
    // A variable that is not set adds nothing, so no empty path enters the list. In a 32-bit
    // process ProgramFiles names the x86 folder, and ProgramW6432 then supplies the 64-bit one.
    for (const wchar_t* name :
         {L"SystemRoot", L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432"}) {
        if (const fs::path path = environment_path(name); !path.empty()) {
            folders.trees.push_back(path);
        }
    }
    for (const wchar_t* name : {L"$Recycle.Bin", L"System Volume Information", L"Recovery", L"Boot",
                                L"Documents and Settings"}) {
        folders.trees.push_back(system_drive / name);
    }
    folders.folders.push_back(system_drive / L"Users");
    // These go into `folders`, not `trees`: they are refused themselves, while a folder below them
    // is not refused on their account.
    for (const wchar_t* name : {L"ProgramData", L"PUBLIC"}) {
        if (const fs::path path = environment_path(name); !path.empty()) {
            folders.folders.push_back(path);
        }
    }
    return folders;
}

std::string node_user() {
    return support::windows_acl::current_user_sid();
}

std::string account_home_directory() {
    // USERPROFILE, which support::host::home_directory reads, is the account's profile folder.
    return {};
}

FolderFacts folder_facts(const fs::path& folder) {
    // `owner` and `dacl` will point into the block that `descriptor` receives, so neither may be
    // used once that block is freed.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = ::GetNamedSecurityInfoW(
        folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        throw_last_error("cannot examine folder", folder, result);
    }
    FolderFacts facts;
    facts.owner = support::windows_acl::sid_text(owner);
    // WRITE_DAC and WRITE_OWNER count as writing because their holder can grant itself the rest.
    // For example, read and execute (0x1200A9) shares no bit with this mask, while modify
    // (0x1301BF) shares 0x6, the rights to add files and subfolders.
    constexpr ACCESS_MASK kWrites = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                    GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
    // A null DACL grants everyone everything.
    facts.writable_by_others = dacl == nullptr;
    // A null DACL skips the loop and keeps the true set above. An empty DACL has no entries,
    // grants nothing and leaves false.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // The cast below fits only this entry type. Deny entries are passed over, so one never
        // cancels a broad allow entry: the folder still counts as writable by others.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        // The SID is stored inside the entry, starting at SidStart. The const_cast only satisfies
        // the PSID type; the SID is just read.
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & kWrites) != 0 && is_broad_group(sid)) {
            facts.writable_by_others = true;
        }
    }
    ::LocalFree(descriptor);
    return facts;
}

// The security attributes are passed to the creating call itself, so the folder never exists with
// inherited rights. CreateDirectoryW makes the last component only and fails when the parent is
// missing.
void create_one_folder(const fs::path& folder) {
    support::windows_acl::OwnerOnlySecurity security(true);
    if (::CreateDirectoryW(folder.c_str(), security.attributes())) {
        return;
    }
    // Read before GetFileAttributesW, which may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    // An existing plain folder is accepted with its rights untouched. A junction or directory link
    // also carries the directory attribute, so the reparse-point test is what rejects it.
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return;
    }
    // When the name is taken by a file or a reparse point, "already exists" would mislead, so the
    // error becomes ERROR_DIRECTORY.
    throw_last_error("cannot create directory", folder,
                     error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error);
}

std::vector<fs::path> listed_mount_points() {
    return {};
}

// With nothing reported as mounted, unmounted_mount_point_above gives nullopt, so no root is held
// back here for a missing mount.
std::vector<fs::path> current_mount_points() {
    return {};
}

}  // namespace tunnel_client::storage_roots

#endif  // _WIN32
