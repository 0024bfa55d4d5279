// The node's durable settings live on the platform as its remote profile. These functions
// turn a profile into configuration changes and back into an update body; the exchanges
// themselves are TunnelClient::sync_remote_profile and update_remote_profile.
// Thread-safe: apply_remote_profile merges under STATE_LOCK; the others are pure.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "support/json_values.hpp"

namespace tunnel_client {

using support::Json;

// Local configuration key -> profile key, in order. The zone is mapped apart.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> REMOTE_PROFILE_KEYS = {{
    {"server_name", "nom"},
    {"storage_directory", "repertoire_stockage"},
    {"storage_limit_gb", "limite_stockage_go"},
    {"comment", "commentaire"},
}};

// The configuration changes a profile carries.
Json _config_updates_from_remote_profile(const Json& profile);

// Merges a profile into the node configuration; returns a copy after the merge. A storage
// directory other than the one in force first passes the root rule (storage_root.hpp): a
// refused one is not merged (the root in force stays), is journalled on SECURITY once per
// refused value and leaves the alert text in the runtime state (`storage_directory_refusal`)
// until a later profile proposes an accepted directory or the one in force.
Json apply_remote_profile(const Json& profile);

// The 6-member update body built from a configuration record. Throws when the storage limit
// cannot be read as an integer.
Json build_remote_profile_payload(const Json& config);

}  // namespace tunnel_client
