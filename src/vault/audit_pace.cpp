// The audit's pace. See audit_pace.hpp.
#include "vault/audit_pace.hpp"

#include <algorithm>

namespace vault {

AuditPace::AuditPace(double period_days, double max_megabytes_per_second)
    : period_seconds_(period_days > 0.0 ? period_days * SECONDS_PER_DAY : 0.0),
      cap_bytes_per_second_(std::max(0.0, max_megabytes_per_second) * BYTES_PER_MEGABYTE) {}

double AuditPace::bytes_per_second(std::uint64_t pass_bytes) const {
    if (off() || cap_bytes_per_second_ <= 0.0)
        return 0.0;
    // At least one overhead's worth over the period: an empty vault still moves on.
    const double spread =
        static_cast<double>(std::max<std::uint64_t>(pass_bytes, OBJECT_OVERHEAD_BYTES)) /
        period_seconds_;
    return std::min(spread, cap_bytes_per_second_);
}

double AuditPace::seconds_for(std::uint64_t bytes, std::uint64_t pass_bytes) const {
    const double rate = bytes_per_second(pass_bytes);
    if (rate <= 0.0)
        return 0.0;
    return static_cast<double>(bytes) / rate;
}

double AuditPace::burst_bytes(std::uint64_t pass_bytes) const {
    // And never more than the pass itself: a short period is not held up by a long burst.
    return std::min({bytes_per_second(pass_bytes) * BURST_SECONDS,
                     cap_bytes_per_second_ * CAP_BURST_SECONDS,
                     static_cast<double>(std::max<std::uint64_t>(pass_bytes, OBJECT_OVERHEAD_BYTES))});
}

std::uint64_t AuditPace::pass_bytes(std::uint64_t recorded_bytes, std::uint64_t objects) {
    return recorded_bytes + 2 * objects * OBJECT_OVERHEAD_BYTES;
}

double AuditBucket::wait_before(std::uint64_t bytes, double rate, double burst) {
    const double wanted = static_cast<double>(bytes);
    if (rate <= 0.0)
        return 0.0;
    if (credit_ >= wanted) {
        credit_ -= wanted;
        return 0.0;
    }
    // Waits until the bucket holds a whole burst, or at least this piece when it is larger.
    const double filled = std::max(wanted, burst);
    const double seconds = (filled - credit_) / rate;
    credit_ = filled - wanted;
    return seconds;
}

}  // namespace vault
