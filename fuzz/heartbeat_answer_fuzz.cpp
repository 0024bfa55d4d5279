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

#include "agent/agent.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "offline_agent.hpp"
#include "support/json_values.hpp"

namespace {
using support::Json;

tunnel_client::TunnelClient& agent() {
    return fuzzing::offline_agent("qvix-heartbeat-fuzz");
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
