/*
 * Picks the history file's path on Unix-like systems from the given sources alone, without
 * touching the disk. The state directory is tried first, then the per-user folders of the platform
 * chosen at compile time; a candidate that is empty or relative is passed over.
 */
#include "owner_insight/history_location.hpp"

namespace tunnel_client {

namespace {

constexpr const char* kFileName = "history.bin";

// The first entry of a ':'-separated list, when it is an absolute path.
std::optional<std::filesystem::path> absolute_first(const std::string& listed) {
    // Without a ':' find returns npos and substr takes the whole string; "/a:/b" gives "/a".
    const std::string first = listed.substr(0, listed.find(':'));
    if (first.empty() || first.front() != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(first);
}

}  // namespace

std::optional<std::filesystem::path> history_file_for(const HistoryFolderSources& sources) {
    if (auto state = absolute_first(sources.state_directory)) {
        return *state / "quarvix-history" / kFileName;
    }
#ifdef __APPLE__
    if (auto home = absolute_first(sources.home)) {
        return *home / "Library" / "Application Support" / "quarvix-server" / kFileName;
    }
#else
    if (!sources.xdg_state_home.empty() && sources.xdg_state_home.front() == '/') {
        return std::filesystem::path(sources.xdg_state_home) / "quarvix-server" / kFileName;
    }
    if (!sources.home.empty() && sources.home.front() == '/') {
        return std::filesystem::path(sources.home) / ".local" / "state" / "quarvix-server" /
               kFileName;
    }
#endif
    return std::nullopt;
}

}  // namespace tunnel_client
