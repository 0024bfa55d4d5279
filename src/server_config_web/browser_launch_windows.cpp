// Windows: the URL protocol handler of the shell opens the default browser. It runs in a
// process of its own (rundll32 from the system folder, without a shell or a console window)
// whose environment block leaves out the node's QUARVIX_ variables; ShellExecute from the node
// itself would hand the browser the node's whole environment.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "server_config_web/browser_launch.hpp"

namespace server_config_web {

namespace {

// "NAME=value" entries are checked on their ASCII form; a name with other characters never
// begins with QUARVIX_.
bool withheld(const wchar_t* entry) {
    std::string ascii;
    for (const wchar_t* c = entry; *c != L'\0' && *c != L'=' && ascii.size() < 16; ++c) {
        ascii.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    }
    return is_withheld_from_browser(ascii);
}

// The node's environment block less the withheld entries, as CreateProcessW takes it: entries
// ended by a NUL each, the block by one more.
std::vector<wchar_t> browser_environment_block() {
    std::vector<wchar_t> block;
    wchar_t* strings = ::GetEnvironmentStringsW();
    if (strings != nullptr) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
            if (!withheld(entry)) {
                block.insert(block.end(), entry, entry + wcslen(entry) + 1);
            }
        }
        ::FreeEnvironmentStringsW(strings);
    }
    if (block.empty()) {
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

}  // namespace

bool has_graphical_session() {
    // A service runs in a window station that no one sees (session 0): a browser started from
    // there would show nothing to anyone. A console or desktop start has a visible one.
    HWINSTA station = ::GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (station == nullptr ||
        !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
        return true;
    }
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void _open_dashboard(const std::string& url) {
    if (!has_graphical_session()) {
        return;
    }
    wchar_t system_dir[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return;
    }
    const std::wstring program = std::wstring(system_dir, length) + L"\\rundll32.exe";
    // The address is plain ASCII ("http://127.0.0.1:{port}/").
    std::wstring command_line =
        L"\"" + program + L"\" url.dll,FileProtocolHandler " + std::wstring(url.begin(), url.end());
    std::vector<wchar_t> environment = browser_environment_block();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                         CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                         &startup, &process)) {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
}

void schedule_dashboard_opening(const std::string& url, std::chrono::milliseconds delay) {
    std::thread([url, delay] {
        std::this_thread::sleep_for(delay);
        _open_dashboard(url);
    }).detach();
}

}  // namespace server_config_web
