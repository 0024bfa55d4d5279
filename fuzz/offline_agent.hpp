// The agent the fuzz targets drive: its state stores live in a folder of the system temporary
// directory named `folder_name`, and its platform is out of reach (nothing listens on port 9),
// so every exchange fails at once, as on a node without network. Built on first use and kept
// for the whole run; one target uses one folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "agent/agent.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"

namespace fuzzing {

inline tunnel_client::TunnelClient& offline_agent(std::string_view folder_name) {
    static std::unique_ptr<tunnel_client::TunnelClient> client = [folder_name] {
        const std::filesystem::path base = std::filesystem::temp_directory_path() / folder_name;
        std::filesystem::create_directories(base);
        tunnel_client::Settings values;
        values.DEFAULT_API_BASE_URL = "https://127.0.0.1:9";
        tunnel_client::install_settings(values);
        tunnel_client::initialise_state_stores(values, base);
        tunnel_client::TunnelClient::Options options;
        options.now = [] { return 1'800'000'000.0; };
        return std::make_unique<tunnel_client::TunnelClient>(options);
    }();
    return *client;
}

}  // namespace fuzzing
