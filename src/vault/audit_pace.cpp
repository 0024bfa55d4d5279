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

std::uint64_t AuditPace::pass_bytes(std::uint64_t recorded_bytes, std::uint64_t objects) {
    return recorded_bytes + 2 * objects * OBJECT_OVERHEAD_BYTES;
}

}  // namespace vault
