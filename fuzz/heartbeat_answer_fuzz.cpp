// The heartbeat answer handling on arbitrary JSON: recording a successful exchange runs every
// persist step (token, update offer, vault key, account and earnings, lifecycle) against the
// stores. A malformed answer may be refused with an error, never crash or corrupt memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "support/json_values.hpp"
#include "tunnel_client/agent.hpp"
#include "tunnel_client/settings.hpp"
#include "tunnel_client/state_store.hpp"

namespace {
using support::Json;

tunnel_client::TunnelClient& agent() {
    static std::unique_ptr<tunnel_client::TunnelClient> client = [] {
        const std::filesystem::path base =
            std::filesystem::temp_directory_path() / "qvix-heartbeat-fuzz";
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json answer;
    try {
        answer = Json::parse(data, data + size);
    } catch (const std::exception&) {
        return 0;
    }
    const Json snapshot = {{"nom", "noeud-fuzz"}, {"adresse_mac", "AA:BB:CC:DD:EE:99"}};
    try {
        agent()._record_heartbeat_success(snapshot, answer);
    } catch (const std::exception&) {
    }
    // The stores stay readable whatever the answer held.
    (void)tunnel_client::load_node_config().dump();
    (void)tunnel_client::load_runtime_state().dump();
    return 0;
}
