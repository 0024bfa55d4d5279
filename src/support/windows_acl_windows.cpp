// Owner-only DACLs, written in the security descriptor language:
// "O:{sid}D:P(A;OICI;FA;;;{sid})", the account as owner and a protected DACL whose one entry allows
// full access (FA) to the account's SID and, on a folder, is inherited by files (OI) and folders
// (CI) created inside it.
#include "support/windows_acl.hpp"

#ifdef _WIN32

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace support::windows_acl {

namespace {

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // SID texts are ASCII
}

std::wstring owner_only_sddl(bool folder) {
    const std::string sid = current_user_sid();
    if (sid.empty()) {
        return {};
    }
    // The owner is named too: an elevated administrator's new objects would otherwise belong
    // to the Administrators group, and the storage root rule wants the node's own account.
    return L"O:" + widen(sid) + L"D:P(A;" + (folder ? L"OICI" : L"") + L";FA;;;" + widen(sid) +
           L")";
}

PSECURITY_DESCRIPTOR owner_only_descriptor(bool folder) {
    const std::wstring sddl = owner_only_sddl(folder);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sddl.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return descriptor;
}

}  // namespace

std::string sid_text(PSID sid) {
    LPSTR text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidA(sid, &text)) {
        return {};
    }
    std::string out(text);
    ::LocalFree(text);
    return out;
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size > 0 ? size : 1);
    std::string user;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        user = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }
    ::CloseHandle(token);
    return user;
}

std::string current_default_owner_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size > 0 ? size : 1);
    std::string owner;
    if (size > 0 && ::GetTokenInformation(token, TokenOwner, buffer.data(), size, &size)) {
        owner = sid_text(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
    }
    ::CloseHandle(token);
    return owner;
}

OwnerOnlySecurity::OwnerOnlySecurity(bool folder) : descriptor_(owner_only_descriptor(folder)) {
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) {
        ::LocalFree(descriptor_);
    }
}

std::string owner_of(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    std::string text = sid_text(owner);
    ::LocalFree(descriptor);
    return text;
}

bool restrict_to_owner(const std::filesystem::path& path, bool folder) noexcept {
    try {
        PSECURITY_DESCRIPTOR descriptor = owner_only_descriptor(folder);
        if (descriptor == nullptr) {
            return false;
        }
        // SetFileSecurityW, not SetNamedSecurityInfoW: the descriptor's own "protected" flag
        // keeps the folder's inherited entries out either way, and Wine turns only the former
        // into an owner-only mode (its SetNamedSecurityInfoW leaves others a read entry).
        const bool done =
            ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
        ::LocalFree(descriptor);
        return done;
    } catch (...) {
        return false;
    }
}

bool is_owner_only(const std::filesystem::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // A null DACL lets everyone in.
    bool owner_only = dacl != nullptr;
    const std::string me = current_user_sid();
    for (DWORD i = 0; owner_only && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            owner_only = false;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (sid_text(sid) != me && !::IsWellKnownSid(sid, WinLocalSystemSid)) {
            owner_only = false;
        }
    }
    ::LocalFree(descriptor);
    return owner_only;
}

}  // namespace support::windows_acl

#endif  // _WIN32
