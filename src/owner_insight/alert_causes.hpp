// The causes of the owner's alerts that no other record keeps, noted in the runtime state as
// they happen, and cleared by the event that ends them:
//
//   platform_token_refused_at    when the platform began refusing every token the node presents
//                                (a final 401 to `_request`); null again at the first answer
//                                that is not a 401.
//   platform_clock_skew_seconds  this machine's clock minus the platform's, in whole seconds,
//                                from the `Date` header of the platform's latest dated answer
//                                (null before any); rewritten only when it moves by 2 s or more.
//                                The caller gives no date for an answer whose body was streamed
//                                (it may arrive long after its `Date` was written).
//   platform_clock_checked_at    when that skew was written.
//   integrity_incidents          times of the integrity incidents of the last 24 hours (at most
//                                INTEGRITY_INCIDENTS_KEPT, oldest dropped first).
//   last_integrity_incident      the text of the latest one.
//   vault_key_refused_at         when the vault's index first failed to open under the vault key
//                                held now; null again once a task succeeds.
//
// (The start of a run of heartbeat failures, `heartbeat_failing_since`, is kept by the
// heartbeat's own failure and success records.)
//
// Each note is one record step: load the runtime state, change it, save it, under STATE_LOCK;
// nothing is saved when nothing changes, so the per-request notes cost no write in the steady
// state. Thread-safety: any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel_client {

inline constexpr std::string_view TOKEN_REFUSED_KEY = "platform_token_refused_at";
inline constexpr std::string_view CLOCK_SKEW_KEY = "platform_clock_skew_seconds";
inline constexpr std::string_view CLOCK_CHECKED_KEY = "platform_clock_checked_at";
inline constexpr std::string_view INTEGRITY_INCIDENTS_KEY = "integrity_incidents";
inline constexpr std::string_view LAST_INTEGRITY_INCIDENT_KEY = "last_integrity_incident";
inline constexpr std::string_view VAULT_KEY_REFUSED_KEY = "vault_key_refused_at";
inline constexpr std::string_view HEARTBEAT_FAILING_SINCE_KEY = "heartbeat_failing_since";

inline constexpr std::size_t INTEGRITY_INCIDENTS_KEPT = 100;
inline constexpr double INTEGRITY_WINDOW_SECONDS = 24.0 * 3600.0;

// The final answer of one platform request: its status and its `Date` header (nullopt when it
// had none), received when this machine's clock read `local_now`.
void note_platform_answer(int status, const std::optional<std::string>& date_header,
                          double local_now);

// An integrity incident found by a task at `now`; `error` is the task's failure text.
void note_integrity_incident(const std::string& error, double now);

// The vault's index could not be opened under the current key (at `now`), or a task has since
// succeeded.
void note_vault_key_refused(double now);
void note_task_succeeded();

}  // namespace tunnel_client
