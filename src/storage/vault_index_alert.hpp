// What the owner sees when the vault had to fall back to the previous generation of its
// encrypted index (the current one could not be authenticated): a journal line (WARNING,
// SECURITY) and the dashboard's danger alert, which reads the runtime-state key
// VAULT_INDEX_FALLBACK_KEY (the time of the latest fall-back, null when none since start).
//
// The alert stays until the node restarts: the owner must see it even when the fall-back
// happened while nobody was looking. The vault puts the previous generation back as its
// current index at once, so one damage gives one report; when it cannot (a read-only disk),
// every operation that touches the vault reports again.
//
// Thread-safety: called on the agent thread (the vault's handler); the journal and the
// runtime state are written under STATE_LOCK.
#pragma once

#include <string>
#include <string_view>

#include "vault/local_vault.hpp"

namespace tunnel_client {

inline constexpr std::string_view VAULT_INDEX_FALLBACK_KEY = "vault_index_fallback_at";

// The journal line for one fall-back.
std::string vault_index_fallback_message(const vault::IndexFallback& event);

// Journals the fall-back and stamps VAULT_INDEX_FALLBACK_KEY with the current time.
void report_vault_index_fallback(const vault::IndexFallback& event);

}  // namespace tunnel_client
