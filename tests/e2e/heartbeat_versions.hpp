// The software versions a node announced in its heartbeats, as the simulator received them:
// what tells which node ran after an update, a rollback or a recreated container.
#pragma once

#include <string>
#include <vector>

#include "platform_simulator.hpp"
#include "support/json_values.hpp"

namespace e2e {

// The value of `version_logiciel` in each heartbeat the platform received, in order.
inline std::vector<std::string> heartbeat_versions(const platform_sim::PlatformSimulator& sim) {
    std::vector<std::string> versions;
    for (const auto& request : sim.requests_to("/api/servers/heartbeat")) {
        const support::Json body = support::Json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("version_logiciel") &&
            body["version_logiciel"].is_string()) {
            versions.push_back(body["version_logiciel"].get<std::string>());
        }
    }
    return versions;
}

}  // namespace e2e
