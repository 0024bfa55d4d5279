// The node's history in memory: two rings of samples with a fixed maximum, and their encoding
// for the history file.
//
// The fine ring keeps one sample every 5 minutes for 7 days (FINE_CAPACITY = 2016 points); the
// hourly ring keeps one point per hour for 90 days (HOURLY_CAPACITY = 2160 points). A full
// ring drops its oldest point for each new one, so memory and file size never grow past
// these bounds (about 300 KB for both rings).
//
// Hourly points are made from the fine ones: when a fine sample opens a new clock hour (UTC),
// the fine samples of the previous hour that the node took become one hourly point stamped
// with the start of that hour. Levels (space used and free, score, heartbeat rate) are
// averaged; counts of the interval (tasks done and failed, heartbeats) are summed; blobs held
// and earnings, which are running totals, keep the hour's last value. An hour in which the
// node took no sample has no point.
//
// A value the node could not read at sampling time (the vault before its key is known, say)
// is NaN, and is left out of averages and charts.
//
// Thread-safety: none; the history store (history_store.hpp) guards its rings.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel_client {

inline constexpr std::size_t FINE_CAPACITY = 2016;    // 7 days of 5-minute samples
inline constexpr std::size_t HOURLY_CAPACITY = 2160;  // 90 days of hourly points
inline constexpr double FINE_INTERVAL_SECONDS = 300.0;
inline constexpr double HOURLY_INTERVAL_SECONDS = 3600.0;

// One point of the history. Counts (`tasks_*`, `heartbeats_*`) are those of the interval
// since the previous sample; the other fields are the state at `at`.
struct HistorySample {
    double at = 0.0;                 // seconds since the Unix epoch (UTC)
    double used_gb = 0.0;            // bytes the vault's blobs take, in GiB
    double free_gb = 0.0;            // free space the node may still use, in GiB
    double blobs = 0.0;              // blobs held in the vault
    double tasks_done = 0.0;         // tasks completed in the interval
    double tasks_failed = 0.0;       // tasks failed in the interval
    double heartbeats_ok = 0.0;      // heartbeats accepted in the interval
    double heartbeats_failed = 0.0;  // heartbeats failed in the interval
    double health_score = 0.0;       // 0..100
    double earnings_centimes = 0.0;  // credited earnings, running total

    // Share of accepted heartbeats in the interval, in percent; NaN when none was sent.
    double heartbeat_success_percent() const;

    // Equal field by field, NaN equal to NaN (a sample read back from the file equals the one
    // written).
    bool same_as(const HistorySample& other) const;
};

class HistoryRings {
  public:
    // Adds a fine sample. A sample not later than the newest fine one is ignored (a clock set
    // back); one that opens a new hour first closes the previous hour into an hourly point.
    void add(const HistorySample& sample);

    const std::deque<HistorySample>& fine() const { return fine_; }
    const std::deque<HistorySample>& hourly() const { return hourly_; }
    bool empty() const { return fine_.empty() && hourly_.empty(); }

    // Puts `older` before this history: its points older than this one's oldest are kept
    // (within the bounds); used when the file is read after the node has already sampled.
    void put_before(const HistoryRings& older);

    // The binary form (fixed layout, little-endian IEEE doubles), and its reading, which
    // returns nullopt for any text that is not exactly such a form within the bounds.
    std::string encode() const;
    static std::optional<HistoryRings> decode(std::string_view bytes);

  private:
    // Turns every complete hour of the fine ring that has no hourly point yet into one.
    void close_hours();
    void push_fine(const HistorySample& sample);
    void push_hourly(const HistorySample& point);

    std::deque<HistorySample> fine_;
    std::deque<HistorySample> hourly_;
};

// The hourly point made from the fine samples of one hour, stamped `hour_start`.
HistorySample aggregate_hour(const std::vector<HistorySample>& samples, double hour_start);

}  // namespace tunnel_client
