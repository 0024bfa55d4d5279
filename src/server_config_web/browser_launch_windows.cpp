#include <shellapi.h>
#include <windows.h>

#include <string>
#include <thread>

#include "server_config_web/browser_launch.hpp"

namespace server_config_web {

bool has_graphical_session() {
    return true;
}

void _open_dashboard(const std::string& url) {
    // The address is plain ASCII ("http://127.0.0.1:{port}/").
    const std::wstring wide(url.begin(), url.end());
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void schedule_dashboard_opening(const std::string& url, std::chrono::milliseconds delay) {
    std::thread([url, delay] {
        std::this_thread::sleep_for(delay);
        _open_dashboard(url);
    }).detach();
}

}  // namespace server_config_web
