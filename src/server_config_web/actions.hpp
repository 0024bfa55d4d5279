// The dashboard's actions, taken by POST "/": clear the journal, save a pairing code,
// request the withdrawal, finalise it, send a test notification, or save the settings. Each ends in an outcome (message,
// alert level, tab); the message and level stay on the node's side (flash_outcomes.hpp) and the
// redirect back to the page carries only their token and the tab.
//
// The action flags are tested in a fixed order (clear_logs, save_pairing_code,
// request_decommission, finalize_decommission, send_test_notification), each against the exact
// text "1"; the first that matches decides, and a POST with none is a settings save. The test
// notification goes through every channel the owner set (notifications/node_notifications.hpp)
// on the request's thread, bounded by the channels' time-outs: "success" when all got it,
// "danger" naming each failing channel and why, "warning" when none is set. A settings save whose storage
// directory is new and breaks the root rule (storage_root.hpp), or whose parent folder is
// missing, is refused as a "danger" outcome naming it, journalled on SECURITY, and nothing is
// sent to the platform. Failures of the withdrawal,
// the finalisation and the settings save become "danger" outcomes; any other error (a
// snapshot that cannot be built, for instance) leaves perform_action, and the server answers
// it with its generic error.
//
// Thread-safety: runs on the server's request threads alongside the agent thread; it reaches
// shared state only through the stores, the journal and the agent's own operations.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/json_values.hpp"

namespace tunnel_client {
class TunnelClient;
}

namespace server_config_web {

using support::Json;

// Decoded form fields of one POST; a name given twice keeps its first value.
using FormFields = std::multimap<std::string, std::string>;

struct ActionOutcome {
    std::string ok;     // the message shown above the tabs
    std::string level;  // "success", "warning" or "danger"
    std::string tab;    // "overview" or "logs"

    bool operator==(const ActionOutcome&) const = default;
};

ActionOutcome perform_action(tunnel_client::TunnelClient& agent, const FormFields& form);

// The pairing outcome once the code was saved and sent: success when the heartbeat was
// accepted, else a warning naming the heartbeat error, or "API indisponible" when there is no
// error text (the code then waits for the agent's next heartbeat).
ActionOutcome pairing_outcome(bool heartbeat_accepted, const std::string& heartbeat_error);

// Keeps the outcome's message and level among the dashboard's recent outcomes
// (dashboard_flash_outcomes) and returns the address of the page that shows them:
// "/?flash={token}&tab={tab}", the tab percent-encoded as UTF-8 (every byte outside
// A-Z a-z 0-9 - . _ ~ becomes %XX).
std::string redirect_location(const ActionOutcome& outcome);

// The integer read from `value`: a base-10 whole number with an optional sign, surrounding
// white space allowed. When `value` is missing, is not such a number or does not fit in 64
// bits, `default_value` is returned unchanged (it may be whatever the platform stored).
Json _safe_int(const std::optional<std::string>& value, const Json& default_value);

}  // namespace server_config_web
