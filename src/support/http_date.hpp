// The date of an HTTP answer: the `Date` header's text read as a moment in time.
//
// Accepts the preferred form (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") and the two older
// forms HTTP still allows readers to take: RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and C's
// asctime ("Sun Nov  6 08:49:37 1994"). Anything else, or a date that does not exist, is no
// date. Pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace support::http {

// Seconds since the Unix epoch (UTC), or nullopt when `text` is no HTTP date.
std::optional<double> parse_http_date(std::string_view text);

}  // namespace support::http
