/*
 * Thins fine samples into hourly points, keeps both sequences bounded and converts them to and
 * from a fixed byte layout. A sample enters through add, which appends it and lets close_hours
 * hand finished hours to aggregate_hour; put_before merges an older history and runs the same
 * closing step. Both deques must stay strictly ascending in `at`, because close_hours and the
 * dropping of the oldest point rely on it: add turns away late samples, put_before keeps only
 * strictly older points and decode rejects unordered ones.
 */
#include "owner_insight/history_rings.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tunnel_client {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kMagic = "QVHR";
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kFieldCount = 10;
// Magic, then version, fine count and hourly count at 4 bytes each: 16 bytes. With 80 bytes a
// sample, two full rings encode to 16 + 4176 * 80 = 334096 bytes.
constexpr std::size_t kHeaderSize = kMagic.size() + 3 * 4;
constexpr std::size_t kSampleSize = kFieldCount * 8;

// The fields of a sample in their file order.
std::array<double*, kFieldCount> fields_of(HistorySample& s) {
    // encode writes in the order of values_of and decode reads in this one, so the two lists must
    // match. A new field goes into both; raising kFieldCount alone would leave a null pointer here
    // for decode to write through.
    return {&s.at,           &s.used_gb,          &s.free_gb,       &s.blobs,
            &s.tasks_done,   &s.tasks_failed,     &s.heartbeats_ok, &s.heartbeats_failed,
            &s.health_score, &s.earnings_centimes};
}

std::array<double, kFieldCount> values_of(const HistorySample& s) {
    return {s.at,           s.used_gb,          s.free_gb,       s.blobs,
            s.tasks_done,   s.tasks_failed,     s.heartbeats_ok, s.heartbeats_failed,
            s.health_score, s.earnings_centimes};
}

// Hours are multiples of 3600 seconds since the epoch, so 7250 gives 7200.
double hour_of(double at) {
    return std::floor(at / HOURLY_INTERVAL_SECONDS) * HOURLY_INTERVAL_SECONDS;
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint32_t get_u32(std::string_view in, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended
        // where char is signed.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
    }
    return value;
}

// Writes the bit pattern, lowest byte first whatever the host's byte order, so NaN survives the
// round trip.
void put_double(std::string& out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
}

double get_double(std::string_view in, std::size_t offset) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
    }
    return std::bit_cast<double>(bits);
}

// Mean of the values that are numbers; NaN when none is.
template <typename Field>
double mean_of(const std::vector<HistorySample>& samples, Field field) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& sample : samples) {
        const double value = field(sample);
        if (!std::isnan(value)) {
            sum += value;
            ++count;
        }
    }
    return count == 0 ? kNaN : sum / static_cast<double>(count);
}

// Gives NaN rather than 0 when no value is a number, so an unknown hour stays distinct from one
// without events.
template <typename Field>
double sum_of(const std::vector<HistorySample>& samples, Field field) {
    double sum = 0.0;
    bool any = false;
    for (const auto& sample : samples) {
        const double value = field(sample);
        if (!std::isnan(value)) {
            sum += value;
            any = true;
        }
    }
    return any ? sum : kNaN;
}

// Searches back from the newest sample, so an unreadable last reading gives way to an earlier one.
template <typename Field>
double last_of(const std::vector<HistorySample>& samples, Field field) {
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        const double value = field(*it);
        if (!std::isnan(value)) {
            return value;
        }
    }
    return kNaN;
}

// Checks that times are finite and strictly ascending; an empty ring passes, and the other fields
// may be NaN.
bool valid_ring(const std::deque<HistorySample>& ring) {
    double previous = -std::numeric_limits<double>::infinity();
    for (const auto& sample : ring) {
        if (!std::isfinite(sample.at) || sample.at <= previous) {
            return false;
        }
        previous = sample.at;
    }
    return true;
}

}  // namespace

double HistorySample::heartbeat_success_percent() const {
    const double sent = heartbeats_ok + heartbeats_failed;
    // A NaN in either count carries into the sum, so one test covers both.
    if (std::isnan(sent) || sent <= 0.0) {
        return kNaN;
    }
    return heartbeats_ok * 100.0 / sent;
}

bool HistorySample::same_as(const HistorySample& other) const {
    const auto mine = values_of(*this);
    const auto theirs = values_of(other);
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        // NaN compares unequal even to itself, so a pair of NaNs has to be recognised separately.
        const bool both_nan = std::isnan(mine[i]) && std::isnan(theirs[i]);
        if (!both_nan && mine[i] != theirs[i]) {
            return false;
        }
    }
    return true;
}

HistorySample aggregate_hour(const std::vector<HistorySample>& samples, double hour_start) {
    HistorySample point;
    point.at = hour_start;
    point.used_gb = mean_of(samples, [](const auto& s) { return s.used_gb; });
    point.free_gb = mean_of(samples, [](const auto& s) { return s.free_gb; });
    point.blobs = last_of(samples, [](const auto& s) { return s.blobs; });
    point.tasks_done = sum_of(samples, [](const auto& s) { return s.tasks_done; });
    point.tasks_failed = sum_of(samples, [](const auto& s) { return s.tasks_failed; });
    point.heartbeats_ok = sum_of(samples, [](const auto& s) { return s.heartbeats_ok; });
    point.heartbeats_failed = sum_of(samples, [](const auto& s) { return s.heartbeats_failed; });
    point.health_score = mean_of(samples, [](const auto& s) { return s.health_score; });
    point.earnings_centimes = last_of(samples, [](const auto& s) { return s.earnings_centimes; });
    return point;
}

void HistoryRings::push_fine(const HistorySample& sample) {
    fine_.push_back(sample);
    while (fine_.size() > FINE_CAPACITY) {
        fine_.pop_front();
    }
}

void HistoryRings::push_hourly(const HistorySample& point) {
    hourly_.push_back(point);
    while (hourly_.size() > HOURLY_CAPACITY) {
        hourly_.pop_front();
    }
}

void HistoryRings::add(const HistorySample& sample) {
    // The finite check must be explicit: a NaN time compares false with everything and would slip
    // past the order test.
    if (!std::isfinite(sample.at) || (!fine_.empty() && sample.at <= fine_.back().at)) {
        return;
    }
    push_fine(sample);
    close_hours();
}

void HistoryRings::close_hours() {
    // Every clock hour before the newest sample's hour is complete; those not yet turned into
    // an hourly point are, oldest first.
    if (fine_.empty()) {
        return;
    }
    const double current_hour = hour_of(fine_.back().at);
    const double closed_until =
        hourly_.empty() ? -std::numeric_limits<double>::infinity() : hourly_.back().at;
    // Gathers one hour at a time and closes it when a sample of another hour turns up. With no
    // hourly points yet and samples at 0, 3000, 3600 and 7300, the one at 3600 closes hour 0 from
    // two samples, the one at 7300 ends the loop, and the flush after it closes hour 3600.
    std::vector<HistorySample> hour_samples;
    double hour = 0.0;
    for (const auto& sample : fine_) {
        const double sample_hour = hour_of(sample.at);
        if (sample_hour >= current_hour) {
            break;
        }
        if (sample_hour <= closed_until) {
            continue;
        }
        if (!hour_samples.empty() && sample_hour != hour) {
            push_hourly(aggregate_hour(hour_samples, hour));
            hour_samples.clear();
        }
        hour = sample_hour;
        hour_samples.push_back(sample);
    }
    if (!hour_samples.empty()) {
        push_hourly(aggregate_hour(hour_samples, hour));
    }
}

void HistoryRings::put_before(const HistoryRings& older) {
    const auto merge = [](const std::deque<HistorySample>& old_ring,
                          std::deque<HistorySample>& ring, std::size_t capacity) {
        std::deque<HistorySample> merged;
        for (const auto& sample : old_ring) {
            // Where the histories overlap the current ring wins: if it starts at 300, old points
            // at 100 and 200 are kept and one at 300 is dropped, so no time appears twice.
            if (ring.empty() || sample.at < ring.front().at) {
                merged.push_back(sample);
            }
        }
        merged.insert(merged.end(), ring.begin(), ring.end());
        while (merged.size() > capacity) {
            merged.pop_front();
        }
        ring = std::move(merged);
    };
    merge(older.fine_, fine_, FINE_CAPACITY);
    merge(older.hourly_, hourly_, HOURLY_CAPACITY);
    // The merge can bring in fine samples of an hour that was still open when the older history
    // ended; it gets its point here.
    close_hours();
}

std::string HistoryRings::encode() const {
    std::string out;
    out.reserve(kHeaderSize + (fine_.size() + hourly_.size()) * kSampleSize);
    out.append(kMagic);
    put_u32(out, kFormatVersion);
    put_u32(out, static_cast<std::uint32_t>(fine_.size()));
    put_u32(out, static_cast<std::uint32_t>(hourly_.size()));
    for (const auto* ring : {&fine_, &hourly_}) {
        for (const auto& sample : *ring) {
            for (double value : values_of(sample)) {
                put_double(out, value);
            }
        }
    }
    return out;
}

std::optional<HistoryRings> HistoryRings::decode(std::string_view bytes) {
    if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic ||
        get_u32(bytes, kMagic.size()) != kFormatVersion) {
        return std::nullopt;
    }
    const std::size_t fine_count = get_u32(bytes, kMagic.size() + 4);
    const std::size_t hourly_count = get_u32(bytes, kMagic.size() + 8);
    // Bounding the counts first keeps the size product small and limits what is allocated. The
    // length must then match exactly: 2 fine and 1 hourly sample need 16 + 3 * 80 = 256 bytes.
    if (fine_count > FINE_CAPACITY || hourly_count > HOURLY_CAPACITY ||
        bytes.size() != kHeaderSize + (fine_count + hourly_count) * kSampleSize) {
        return std::nullopt;
    }
    HistoryRings rings;
    std::size_t offset = kHeaderSize;
    const auto read_ring = [&](std::deque<HistorySample>& ring, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            HistorySample sample;
            for (double* field : fields_of(sample)) {
                *field = get_double(bytes, offset);
                offset += 8;
            }
            ring.push_back(sample);
        }
    };
    read_ring(rings.fine_, fine_count);
    read_ring(rings.hourly_, hourly_count);
    if (!valid_ring(rings.fine_) || !valid_ring(rings.hourly_)) {
        return std::nullopt;
    }
    return rings;
}

}  // namespace tunnel_client
