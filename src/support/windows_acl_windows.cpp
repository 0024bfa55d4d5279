// Owner-only DACLs, written in the security descriptor language: "D:P(A;OICI;FA;;;{sid})",
// a protected DACL whose one entry allows full access (FA) to the account's SID and, on a
// folder, is inherited by files (OI) and folders (CI) created inside it.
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
    return std::wstring(L"D:P(A;") + (folder ? L"OICI" : L"") + L";FA;;;" + widen(sid) + L")";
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

std::string sid_text(PSID sid) {
    LPSTR text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidA(sid, &text)) {
        return {};
    }
    std::string out(text);
    ::LocalFree(text);
    return out;
}

}  // namespace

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

bool restrict_to_owner(const std::filesystem::path& path, bool folder) noexcept {
    try {
        PSECURITY_DESCRIPTOR descriptor = owner_only_descriptor(folder);
        if (descriptor == nullptr) {
            return false;
        }
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        bool done = false;
        if (::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present) {
            std::wstring name = path.wstring();
            done = ::SetNamedSecurityInfoW(
                       name.data(), SE_FILE_OBJECT,
                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                       nullptr, dacl, nullptr) == ERROR_SUCCESS;
        }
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
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    bool owner_only = dacl != nullptr &&
                      ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                      (control & SE_DACL_PROTECTED) != 0;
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
        if (sid_text(sid) != me) {
            owner_only = false;
        }
    }
    ::LocalFree(descriptor);
    return owner_only;
}

}  // namespace support::windows_acl

#endif  // _WIN32
