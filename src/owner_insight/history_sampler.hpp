// Takes the history's 5-minute samples on the agent thread, in the loop's own passes: no thread
// of its own, and at most one sample (so at most one write of the history file) per 5-minute
// slot of the clock.
//
// A sample holds, at its time: the bytes the vault's blobs take and the blobs it holds (read
// from the vault's index; NaN while the vault key is unknown or the storage root unusable, 0
// while the root holds no vault yet), the free space the node may still use (the smaller of
// the disk's free space and the declared limit, from the pass's snapshot), the health score,
// the credited earnings, and the tasks and heartbeats that succeeded and failed since the
// previous sample of this run (the runtime-state counters, which count from the node's start).
//
// Thread-safety: a sampler belongs to the agent thread.
#pragma once

#include <optional>

#include "owner_insight/history_rings.hpp"
#include "support/json_values.hpp"
#include "vault/sealed_index.hpp"

namespace tunnel_client {

class HistorySampler {
  public:
    // True when `now` lies in a later 5-minute slot than the last sample (always at first).
    bool due(double now) const;

    // The sample at `now`; remembers the slot and the counters, so the next sample counts from
    // them. `vault` is nullopt when the vault could not be read.
    HistorySample take(double now, const support::Json& snapshot,
                       const support::Json& runtime_state,
                       const std::optional<vault::BlobTotals>& vault);

  private:
    struct Counters {
        double tasks_done = 0.0;
        double tasks_failed = 0.0;
        double heartbeats_ok = 0.0;
        double heartbeats_failed = 0.0;
    };
    std::optional<double> last_slot_;
    Counters counted_;
};

}  // namespace tunnel_client
