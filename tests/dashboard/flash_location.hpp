// Reading an action's outcome back from the redirect it was answered with: the Location must be
// "/?flash={32 lower-case hex}&tab={tab}" and nothing else (no text of the message in the
// address), and the token must name an outcome the dashboard kept.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "server_config_web/actions.hpp"
#include "server_config_web/flash_outcomes.hpp"

namespace server_config_web::testing {

// The outcome behind `location`, or nothing (with a test failure) when the address is not of
// the token form or the dashboard kept no outcome under its token.
inline std::optional<ActionOutcome> outcome_at(const std::string& location) {
    static const std::regex kForm("^/\\?flash=([0-9a-f]{32})&tab=([a-z]+)$");
    std::smatch parts;
    if (!std::regex_match(location, parts, kForm)) {
        ADD_FAILURE() << "not an outcome's address: " << location;
        return std::nullopt;
    }
    const std::optional<Flash> flash =
        dashboard_flash_outcomes().recall(parts[1].str(), FlashOutcomes::Clock::now());
    if (!flash) {
        ADD_FAILURE() << "no outcome kept under " << location;
        return std::nullopt;
    }
    return ActionOutcome{flash->message, flash->level, parts[2].str()};
}

}  // namespace server_config_web::testing
