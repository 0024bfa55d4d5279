// Owner-only access on Windows, the counterpart of the 0700 / 0600 modes that POSIX systems
// give folders and files holding blobs, vault data or update files: a protected DACL (nothing
// inherited from the folder above) with one entry, full control for the account the process
// runs as. Folders pass the entry on to what is created inside them.
//
// Used only by the *_windows.cpp units; there is no POSIX counterpart (file modes serve there).
//
// Thread-safety: every function may be called from any thread; an OwnerOnlySecurity object
// belongs to one thread.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>

namespace support::windows_acl {

// The text form of the SID of the account the process runs as ("S-1-5-21-..."); empty when
// the process token cannot be read.
std::string current_user_sid();

// The text form of the SID that new objects of the process get as owner by default: the
// account itself, or the Administrators group for an elevated administrator; empty when the
// process token cannot be read.
std::string current_default_owner_sid();

// The text form of a SID ("S-1-5-..."); empty for a null SID or one that cannot be shown.
std::string sid_text(PSID sid);

// A security descriptor that lets only the current account in, for CreateFileW and
// CreateDirectoryW. attributes() is null when the descriptor could not be built: the object
// is then created with the permissions it inherits, as it would be without this.
class OwnerOnlySecurity {
  public:
    explicit OwnerOnlySecurity(bool folder);
    ~OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// The text form of the SID that owns `path`; empty when it cannot be read.
std::string owner_of(const std::filesystem::path& path);

// Replaces the DACL of an existing file or folder by the owner-only one. False when it could
// not be set (the object keeps the DACL it had).
bool restrict_to_owner(const std::filesystem::path& path, bool folder) noexcept;

// True when the DACL of `path` grants access to no account but the current one and LocalSystem
// (the system itself, as root is on POSIX systems): what restrict_to_owner leaves, and what
// Wine reports for it (Wine keeps no DACL of its own: it turns the DACL into the Unix mode
// bits, and reads back one built from them, with an entry for LocalSystem). False when it
// cannot be read.
bool is_owner_only(const std::filesystem::path& path);

}  // namespace support::windows_acl

#endif  // _WIN32
