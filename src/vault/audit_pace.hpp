// The background audit's pace: how fast it may read so that one pass covers the vault once per
// period, never above a byte-rate cap.
//
// The rate is the vault's recorded bytes spread over the period, bounded above by the cap; a
// vault that the cap cannot cover in one period takes longer, never faster. Every object and
// every folder entry of the census costs OBJECT_OVERHEAD_BYTES on top of its content, so that a
// vault of many small or empty blobs is paced too. The audit waits for each read before it makes
// it ("pay, then read"), so the first blob of a pass is read only after its burst's share of
// time.
//
// It waits in bursts (AuditBucket): at a slow pace, once a minute for a minute's worth of reads,
// so that an idle node wakes rarely and reads a run of blobs with warm caches; never more than
// one second of the cap at once, so that a burst stays short at a fast pace.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>

namespace vault {

inline constexpr double SECONDS_PER_DAY = 86400.0;
inline constexpr double BYTES_PER_MEGABYTE = 1e6;
// What opening, reading the metadata of and closing one file is counted as.
inline constexpr std::uint64_t OBJECT_OVERHEAD_BYTES = 4096;
// A burst of reads holds at most this many seconds of the pace, and of the cap.
inline constexpr double BURST_SECONDS = 60.0;
inline constexpr double CAP_BURST_SECONDS = 1.0;

class AuditPace {
  public:
    // `period_days` 0 (or less) turns the audit off; `max_megabytes_per_second` must be above 0.
    AuditPace(double period_days, double max_megabytes_per_second);

    bool off() const { return period_seconds_ <= 0.0; }
    // The reading rate, in bytes a second, for a vault whose pass reads `pass_bytes` (its
    // recorded bytes plus the overhead of its objects and census entries).
    double bytes_per_second(std::uint64_t pass_bytes) const;
    // How long reading `bytes` takes at that rate, in seconds.
    double seconds_for(std::uint64_t bytes, std::uint64_t pass_bytes) const;
    // What a pass reads for a vault of `recorded_bytes` in `objects` objects: the content, and
    // the overhead twice per object (its read, and its entry in the census).
    static std::uint64_t pass_bytes(std::uint64_t recorded_bytes, std::uint64_t objects);

    // The most the audit reads in one burst at that rate: BURST_SECONDS of it, bounded by
    // CAP_BURST_SECONDS of the cap and by the pass itself.
    double burst_bytes(std::uint64_t pass_bytes) const;

    double period_seconds() const { return period_seconds_; }
    double cap_bytes_per_second() const { return cap_bytes_per_second_; }

  private:
    double period_seconds_ = 0.0;
    double cap_bytes_per_second_ = 0.0;
};

// The credit of reads the audit has waited for: a token bucket at the pace's rate, filled by
// waiting and never holding more than one burst, so that the bytes read in any time T stay
// under rate x T + one burst.
class AuditBucket {
  public:
    // How long to wait before reading `bytes` at `rate` bytes a second with bursts of `burst`
    // bytes; the credit it leaves assumes the caller waits that long, then reads them. 0 when
    // the credit covers them (or the rate is 0: no pace).
    double wait_before(std::uint64_t bytes, double rate, double burst);

  private:
    double credit_ = 0.0;
};

}  // namespace vault
