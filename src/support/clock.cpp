/*
 * Reads the system clock as fractional seconds since the epoch and formats such values as local
 * time or as UTC text.
 */
#include "support/clock.hpp"

#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace support {

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The Windows functions take the result first and the time second; the POSIX ones take them the
// other way round. Both fill a caller-owned struct, so no static buffer is shared between threads.
std::tm broken_down(std::time_t seconds, bool local) {
    std::tm fields{};
#ifdef _WIN32
    local ? localtime_s(&fields, &seconds) : gmtime_s(&fields, &seconds);
#else
    local ? localtime_r(&seconds, &fields) : gmtime_r(&seconds, &fields);
#endif
    return fields;
}

std::string date_time(const std::tm& t, char separator) {
    return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, separator, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

std::string local_timestamp(double unix_seconds) {
    // floor, unlike a plain cast, also rounds down before the epoch: -0.5 becomes -1, not 0.
    return date_time(broken_down(static_cast<std::time_t>(std::floor(unix_seconds)), true), ' ');
}

std::string utc_iso8601(double unix_seconds) {
    double whole = std::floor(unix_seconds);
    auto micros = static_cast<long>(std::llround((unix_seconds - whole) * 1e6));
    // Rounding can reach a full second: 12.9999996 gives 1000000 microseconds, which carries to 13
    // with no fraction.
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    std::string text = date_time(broken_down(static_cast<std::time_t>(whole), false), 'T');
    if (micros != 0) {
        text += fmt::format(".{:06d}", micros);
    }
    return text + "Z";
}

}  // namespace support
