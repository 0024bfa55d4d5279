/*
 * Copies four environment variables into a HistoryFolderSources, from which history_file_for picks
 * the folder; a variable that is unset and one that is set but empty both come out as an empty
 * string.
 */
#include "owner_insight/history_location.hpp"

#include <cstdlib>

namespace tunnel_client {

namespace {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

HistoryFolderSources current_history_folder_sources() {
    HistoryFolderSources sources;
    sources.state_directory = environment_value("STATE_DIRECTORY");
    sources.xdg_state_home = environment_value("XDG_STATE_HOME");
    sources.home = environment_value("HOME");
    sources.local_app_data = environment_value("LOCALAPPDATA");
    return sources;
}

}  // namespace tunnel_client
