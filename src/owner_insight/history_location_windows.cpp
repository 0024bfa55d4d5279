#include "owner_insight/history_location.hpp"

namespace tunnel_client {

std::optional<std::filesystem::path> history_file_for(const HistoryFolderSources& sources) {
    // A service may still name a state directory of its own.
    for (const std::string* listed : {&sources.state_directory, &sources.local_app_data}) {
        const std::filesystem::path folder(*listed);
        if (!listed->empty() && folder.is_absolute()) {
            return folder /
                   (listed == &sources.state_directory ? "quarvix-history" : "quarvix-server") /
                   "history.bin";
        }
    }
    return std::nullopt;
}

}  // namespace tunnel_client
