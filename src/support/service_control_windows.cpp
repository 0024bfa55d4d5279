// The Windows service control manager: StartServiceCtrlDispatcherW hands it the main thread,
// the service's thread reports through SetServiceStatus, controls arrive on the manager's
// thread. The installer's set-up writes the recovery actions (ChangeServiceConfig2W), the
// service's DACL (SetServiceObjectSecurity), one inherited entry on the install folder and the
// settings file with its own protected DACL.
#include <windows.h>

#include <aclapi.h>
#include <tlhelp32.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cwctype>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/service_control.hpp"
#include "support/windows_acl.hpp"

namespace support::service_control {

namespace {

// The owner's settings file beside the executables, and the installer's template of it.
constexpr const char* kSettingsFileName = "quarvix-server.env";
constexpr const char* kSettingsTemplateName = "quarvix-server.env.exemple";
// How long a start waits for the previous process of the service to finish stopping.
constexpr auto kStopPendingWait = std::chrono::seconds(30);
// Recovery after a crash: restart after 5 s, again after 5 s, then after 60 s; the count of
// failures starts again after a day without one.
constexpr DWORD kFirstRestartDelayMs = 5000;
constexpr DWORD kLaterRestartDelayMs = 60000;
constexpr DWORD kFailureCountResetSeconds = 24 * 60 * 60;
// What the service's own account may do with it: query its configuration and status, start,
// stop and interrogate it, read its security.
constexpr const wchar_t* kAccountServiceRights = L"CCLCRPWPLORC";
// The DACL the manager gives a new service: LocalSystem and Administrators manage it,
// interactive and service users query it.
constexpr const wchar_t* kDefaultServiceDacl =
    L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    L"(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return L"";
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
    return wide;
}

std::string narrow(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

[[noreturn]] void fail(const std::string& what, DWORD error = ::GetLastError()) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const {
        if (handle != nullptr) {
            ::CloseServiceHandle(handle);
        }
    }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

ServiceHandle open_service(const std::string& name, DWORD manager_rights, DWORD service_rights) {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, manager_rights));
    if (!manager) {
        fail("Gestionnaire de services inaccessible");
    }
    ServiceHandle service(::OpenServiceW(manager.get(), widen(name).c_str(), service_rights));
    if (!service) {
        fail("Service " + name + " inaccessible");
    }
    return service;
}

// Asks the manager to stop `name`; nothing when it is not installed or not running.
void ask_service_to_stop(const std::string& name) {
    ServiceHandle service;
    try {
        service = open_service(name, SC_MANAGER_CONNECT, SERVICE_STOP);
    } catch (const std::system_error& failure) {
        if (failure.code().value() == ERROR_SERVICE_DOES_NOT_EXIST) {
            return;  // a first install: nothing runs yet
        }
        throw;
    }
    SERVICE_STATUS status{};
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        const DWORD error = ::GetLastError();
        // Stopped already, or stopping: the wait for its process tells.
        if (error != ERROR_SERVICE_NOT_ACTIVE && error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
            fail("Arrêt du service " + name + " impossible", error);
        }
    }
}

// Handles (to wait on) of the processes whose program is `executable`. A process that ends
// while the list is read is simply not among them.
std::vector<HANDLE> processes_running(const std::filesystem::path& executable) {
    std::vector<HANDLE> found;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        fail("Liste des processus illisible");
    }
    const std::wstring wanted = executable.wstring();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                             FALSE, entry.th32ProcessID);
        if (process == nullptr) {
            continue;
        }
        wchar_t image[MAX_PATH * 4];
        DWORD length = static_cast<DWORD>(std::size(image));
        const bool same =
            ::QueryFullProcessImageNameW(process, 0, image, &length) &&
            ::CompareStringOrdinal(image, static_cast<int>(length), wanted.c_str(),
                                   static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
        if (same) {
            found.push_back(process);
        } else {
            ::CloseHandle(process);
        }
    }
    ::CloseHandle(snapshot);
    return found;
}

// The state of the service this process runs as.
struct RunningService {
    std::mutex lock;
    std::function<void()> main;
    std::function<void()> on_stop;
    std::string name;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    bool stopped = false;
};

RunningService& running() {
    static RunningService service;
    return service;
}

void set_state(DWORD state, int exit_status = 0, DWORD wait_hint_ms = 0) {
    RunningService& service = running();
    std::lock_guard<std::mutex> guard(service.lock);
    if (service.handle == nullptr || service.stopped) {
        return;
    }
    SERVICE_STATUS& status = service.status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = wait_hint_ms;
    ::SetServiceStatus(service.handle, &status);
    service.stopped = state == SERVICE_STOPPED;
}

DWORD WINAPI on_control(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // The node's wind-down takes a few seconds (agent, dashboard).
            set_state(SERVICE_STOP_PENDING, 0, 15000);
            if (running().on_stop) {
                running().on_stop();
            }
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_entry(DWORD argc, LPWSTR* argv) {
    RunningService& service = running();
    const wchar_t* name = argc > 0 && argv[0] != nullptr ? argv[0] : L"";
    {
        std::lock_guard<std::mutex> guard(service.lock);
        service.name = narrow(name);
        service.handle = ::RegisterServiceCtrlHandlerExW(name, on_control, nullptr);
    }
    if (service.handle == nullptr) {
        return;
    }
    // The settle of an unfinished update and the node core come before the dashboard listens.
    set_state(SERVICE_START_PENDING, 0, 60000);
    service.main();
    report_stopped(0);
}

PSID sid_of_account(const std::wstring& account, std::vector<unsigned char>& storage) {
    // The service accounts by the names the manager keeps (".\\LocalService" or
    // "NT AUTHORITY\\LocalService"), which the account lookup does not know everywhere.
    std::wstring base = account.substr(account.find_last_of(L'\\') + 1);
    for (wchar_t& c : base) {
        c = static_cast<wchar_t>(::towlower(c));
    }
    const wchar_t* well_known = nullptr;
    if (account.empty() || base == L"localsystem") {
        well_known = L"S-1-5-18";
    } else if (base == L"localservice" || base == L"local service") {
        well_known = L"S-1-5-19";
    } else if (base == L"networkservice" || base == L"network service") {
        well_known = L"S-1-5-20";
    }
    if (well_known != nullptr) {
        PSID sid = nullptr;
        if (!::ConvertStringSidToSidW(well_known, &sid)) {
            fail("SID du compte du service illisible");
        }
        storage.assign(static_cast<unsigned char*>(sid),
                       static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
        ::LocalFree(sid);
        return storage.data();
    }
    DWORD sid_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use{};
    ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    storage.assign(sid_size, 0);
    std::wstring domain(domain_size, L'\0');
    if (sid_size == 0 || !::LookupAccountNameW(nullptr, account.c_str(), storage.data(), &sid_size,
                                               domain.data(), &domain_size, &use)) {
        fail("Compte du service inconnu: " + narrow(account.c_str()));
    }
    return storage.data();
}

std::wstring service_account(SC_HANDLE service) {
    DWORD size = 0;
    ::QueryServiceConfigW(service, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size > 0 ? size : sizeof(QUERY_SERVICE_CONFIGW));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &size)) {
        fail("Configuration du service illisible");
    }
    return config->lpServiceStartName != nullptr ? config->lpServiceStartName : L"";
}

void set_recovery_actions(SC_HANDLE service) {
    SC_ACTION actions[] = {{SC_ACTION_RESTART, kFirstRestartDelayMs},
                           {SC_ACTION_RESTART, kFirstRestartDelayMs},
                           {SC_ACTION_RESTART, kLaterRestartDelayMs}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = kFailureCountResetSeconds;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    // A service manager that does not know a setting (ERROR_INVALID_LEVEL: Wine's knows
    // neither) runs the service without it; Windows knows both.
    const auto set = [service](DWORD level, void* value) {
        if (!::ChangeServiceConfig2W(service, level, value) &&
            ::GetLastError() != ERROR_INVALID_LEVEL) {
            fail("Actions de récupération du service impossibles à régler");
        }
    };
    set(SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    // An end with an error status of the node's own (not only a crash) counts as a failure.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    set(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

void let_account_control(SC_HANDLE service, PSID account) {
    const std::string sid = windows_acl::sid_text(account);
    const std::wstring sddl = std::wstring(kDefaultServiceDacl) + L"(A;;" + kAccountServiceRights +
                              L";;;" + widen(sid) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        fail("Droits du service impossibles à écrire");
    }
    const BOOL done = ::SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor);
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (!done) {
        fail("Droits du service impossibles à régler", error);
    }
}

void let_account_change_folder(const std::filesystem::path& folder, PSID account) {
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &current, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        fail("Droits du dossier " + folder.string() + " illisibles", error);
    }
    // Modify: read, write, run and delete, passed on to everything inside.
    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions =
        FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE | FILE_DELETE_CHILD;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(account);
    PACL updated = nullptr;
    error = ::SetEntriesInAclW(1, &entry, current, &updated);
    if (error == ERROR_SUCCESS) {
        error =
            ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, updated, nullptr);
    }
    ::LocalFree(updated);
    ::LocalFree(descriptor);
    if (error != ERROR_SUCCESS) {
        fail("Droits du dossier " + folder.string() + " impossibles à régler", error);
    }
}

// Adds `line` at the end of `file`.
void append_line(const std::filesystem::path& file, const std::string& line) {
    const HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail("Fichier de réglages " + file.string() + " impossible à compléter");
    }
    const std::string text = "\r\n" + line + "\r\n";
    DWORD written = 0;
    const BOOL done =
        ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!done || written != text.size()) {
        fail("Fichier de réglages " + file.string() + " impossible à compléter", error);
    }
}

// The owner's settings file beside the executables: made from the installer's template when
// absent (an upgrade keeps the owner's), then readable by the service's account and changeable
// only by administrators and the system, whatever the install folder passes on: it holds the
// bootstrap token, and the install folder is readable by every user.
// A new file names `dashboard_user` (the account that installed the node) among the accounts
// that may open the dashboard, beside the service's own.
void set_up_settings_file(const std::filesystem::path& install_dir, PSID account,
                          const std::string& dashboard_user) {
    const std::filesystem::path file = install_dir / kSettingsFileName;
    const std::filesystem::path model = install_dir / "data" / kSettingsTemplateName;
    if (::CopyFileW(model.c_str(), file.c_str(), TRUE)) {
        if (!dashboard_user.empty()) {
            append_line(file, "QUARVIX_DASHBOARD_USERS=" + dashboard_user);
        }
    } else if (::GetLastError() != ERROR_FILE_EXISTS) {
        fail("Fichier de réglages " + file.string() + " impossible à créer");
    }
    const std::wstring sddl =
        L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + widen(windows_acl::sid_text(account)) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        fail("Droits du fichier de réglages impossibles à écrire");
    }
    // SetFileSecurityW rather than SetNamedSecurityInfoW, which under Wine leaves every
    // account a read entry.
    const BOOL done = ::SetFileSecurityW(
        file.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (!done) {
        fail("Droits du fichier de réglages " + file.string() + " impossibles à régler", error);
    }
}

}  // namespace

bool run_as_service(std::function<void()> service_main, std::function<void()> on_stop) {
    running().main = std::move(service_main);
    running().on_stop = std::move(on_stop);
    // The name is not read for a service that has its process to itself.
    wchar_t any_name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{any_name, service_entry}, {nullptr, nullptr}};
    // Fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) in a process the manager did not
    // start.
    return ::StartServiceCtrlDispatcherW(table) != 0;
}

std::optional<std::string> service_name() {
    RunningService& service = running();
    std::lock_guard<std::mutex> guard(service.lock);
    if (service.handle == nullptr) {
        return std::nullopt;
    }
    return service.name;
}

void report_running() {
    set_state(SERVICE_RUNNING);
}

void report_stopped(int exit_status) {
    set_state(SERVICE_STOPPED, exit_status);
}

void start_service(const std::string& name) {
    const ServiceHandle service =
        open_service(name, SC_MANAGER_CONNECT, SERVICE_START | SERVICE_QUERY_STATUS);
    const auto deadline = std::chrono::steady_clock::now() + kStopPendingWait;
    SERVICE_STATUS status{};
    while (::QueryServiceStatus(service.get(), &status) &&
           status.dwCurrentState == SERVICE_STOP_PENDING &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!::StartServiceW(service.get(), 0, nullptr)) {
        fail("Démarrage du service " + name + " impossible");
    }
}

void stop_service_and_wait(const std::string& name, const std::filesystem::path& executable,
                           std::chrono::seconds limit) {
    ask_service_to_stop(name);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (HANDLE process : processes_running(executable)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD waited =
            ::WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(0, left.count())));
        ::CloseHandle(process);
        if (waited != WAIT_OBJECT_0) {
            fail("Le service " + name + " ne s'est pas arrêté à temps", ERROR_TIMEOUT);
        }
    }
}

void set_up_installed_service(const std::string& name, const std::filesystem::path& install_dir,
                              const std::string& dashboard_user) {
    // An account name never holds these; one that does would add lines to the settings file.
    if (dashboard_user.find_first_of(",=#;\r\n") != std::string::npos) {
        throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(),
                                "Nom de compte invalide pour le tableau de bord");
    }
    const ServiceHandle service =
        open_service(name, SC_MANAGER_CONNECT,
                     SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | READ_CONTROL | WRITE_DAC);
    std::vector<unsigned char> sid_storage;
    const PSID account = sid_of_account(service_account(service.get()), sid_storage);
    set_recovery_actions(service.get());
    let_account_control(service.get(), account);
    let_account_change_folder(install_dir, account);
    set_up_settings_file(install_dir, account, dashboard_user);
}

}  // namespace support::service_control
