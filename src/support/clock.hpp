// Clock readings and the time formats the node writes.
#pragma once

#include <string>

namespace support {

// Seconds since the Unix epoch, with a fraction.
double unix_now();

// Local time as "YYYY-MM-DD HH:MM:SS" (zero-padded), for the journal and the dashboard.
std::string local_timestamp(double unix_seconds);

// UTC time in ISO 8601 extended form, "YYYY-MM-DDTHH:MM:SS[.ffffff]Z": the fraction has six
// digits and is left out when the microseconds are 0.
std::string utc_iso8601(double unix_seconds);

}  // namespace support
