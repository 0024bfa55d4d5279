/*
 * Records in the persisted runtime state the events that the owner's alerts are later derived
 * from. Each note goes through record_step, which loads the state, applies a small edit and saves
 * only if the edit returns true. Conditions that last, such as a refused token or vault key, are
 * stored as the time they began and set back to null when they end. Integrity incidents are
 * instead kept as a list of recent times.
 */
#include "owner_insight/alert_causes.hpp"

#include <cmath>
#include <mutex>

#include "node_state/state_store.hpp"
#include "support/http_date.hpp"
#include "support/json_values.hpp"

namespace tunnel_client {

namespace {

using support::Json;

// A skew that moves by less than this is not written again: the `Date` header has a resolution
// of one second and the answer's travel time adds its own share.
constexpr double kSkewResolutionSeconds = 2.0;

// A missing key and a null value mean the same, since ending a condition writes null instead of
// removing the key.
bool is_set(const Json& state, std::string_view key) {
    const Json* value = support::member(state, key);
    return value != nullptr && !value->is_null();
}

// Loads, lets `change` edit, saves when `change` says it changed something; all under the lock.
template <typename Change>
void record_step(Change change) {
    // Held from load to save, so two threads can't both start from the same state and lose one of
    // the edits. The mutex is recursive, so a thread that already owns it can come through here.
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Json state = load_runtime_state();
    if (change(state)) {
        save_runtime_state(state);
    }
}

}  // namespace

void note_platform_answer(int status, const std::optional<std::string>& date_header,
                          double local_now) {
    std::optional<double> skew;
    if (date_header) {
        if (const auto platform_time = support::http::parse_http_date(*date_header)) {
            // Positive when the local clock is ahead: 1000.4 here against 995 there gives 5.
            // Without a readable date the skew stays empty and only the token part below runs.
            skew = std::round(local_now - *platform_time);
        }
    }
    const bool refused = status == 401;
    record_step([&](Json& state) {
        bool changed = false;
        // Only the first 401 of a run writes the time; later ones leave it, so it keeps marking
        // the start of the refusal.
        if (refused && !is_set(state, TOKEN_REFUSED_KEY)) {
            state[std::string(TOKEN_REFUSED_KEY)] = local_now;
            changed = true;
        } else if (!refused && is_set(state, TOKEN_REFUSED_KEY)) {
            state[std::string(TOKEN_REFUSED_KEY)] = nullptr;
            changed = true;
        }
        if (skew) {
            const Json* stored = support::member(state, CLOCK_SKEW_KEY);
            const bool known = stored != nullptr && stored->is_number();
            // The comparison is with the stored value, not the previous measurement, so slow drift
            // still gets written: with 5 stored, 6 is skipped and 7 replaces it. A missing or null
            // value is replaced at once.
            if (!known || std::fabs(stored->get<double>() - *skew) >= kSkewResolutionSeconds) {
                state[std::string(CLOCK_SKEW_KEY)] = static_cast<long long>(*skew);
                state[std::string(CLOCK_CHECKED_KEY)] = local_now;
                changed = true;
            }
        }
        return changed;
    });
}

void note_integrity_incident(const std::string& error, double now) {
    record_step([&](Json& state) {
        Json kept = Json::array();
        const Json* times = support::member(state, INTEGRITY_INCIDENTS_KEY);
        if (times != nullptr && times->is_array()) {
            for (const Json& time : *times) {
                // An entry exactly 24 hours old is dropped, as is anything that isn't a number.
                if (time.is_number() && now - time.get<double>() < INTEGRITY_WINDOW_SECONDS) {
                    kept.push_back(time);
                }
            }
        }
        kept.push_back(now);
        // The new time is already at the end, so trimming from the front removes the oldest: with
        // 100 kept, the 101st pushes out the first.
        while (kept.size() > INTEGRITY_INCIDENTS_KEPT) {
            kept.erase(kept.begin());
        }
        state[std::string(INTEGRITY_INCIDENTS_KEY)] = std::move(kept);
        state[std::string(LAST_INTEGRITY_INCIDENT_KEY)] = error;
        return true;
    });
}

void note_vault_key_refused(double now) {
    record_step([&](Json& state) {
        // Repeated refusals keep the first time and cost no write.
        if (is_set(state, VAULT_KEY_REFUSED_KEY)) {
            return false;
        }
        state[std::string(VAULT_KEY_REFUSED_KEY)] = now;
        return true;
    });
}

void note_task_succeeded() {
    record_step([&](Json& state) {
        // Most successes find nothing to clear and stop here without saving.
        if (!is_set(state, VAULT_KEY_REFUSED_KEY)) {
            return false;
        }
        state[std::string(VAULT_KEY_REFUSED_KEY)] = nullptr;
        return true;
    });
}

}  // namespace tunnel_client
