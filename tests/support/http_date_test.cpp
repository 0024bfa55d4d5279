// The `Date` header of an HTTP answer read as a moment: the three forms HTTP allows, and
// everything else refused.
#include "support/http_date.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using support::http::parse_http_date;

TEST(HttpDate, TheThreeFormsGiveTheSameMoment) {
    // 1994-11-06 08:49:37 UTC.
    constexpr double kMoment = 784111777.0;
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT\t"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_http_date(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, kMoment);
    }
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0.0);
    EXPECT_EQ(parse_http_date("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599.0);
    EXPECT_EQ(parse_http_date("Wed, 17 Dec 2026 08:00:00 GMT"), 1797494400.0);
}

TEST(HttpDate, AnythingElseIsNoDate) {
    const std::vector<std::string> refused = {
        "",
        "demain",
        "Sun, 06 Nov 1994 08:49:37",           // no zone
        "Sun, 06 Nov 1994 08:49:37 UTC",       // another zone name
        "Sun, 6 Nov 1994 08:49:37 GMT",        // one-digit day
        "Sun, 06 nov 1994 08:49:37 GMT",       // month in lower case
        "Sun, 31 Nov 1994 08:49:37 GMT",       // no such day
        "Sun, 29 Feb 2027 08:49:37 GMT",       // not a leap year
        "Sun, 06 Nov 1994 24:00:00 GMT",       // no such hour
        "Sun, 06 Nov 1994 08:60:00 GMT",       // no such minute
        "Sun, 06 Nov 1994 08:49:37 GMT junk",  // trailing text
        "1994-11-06T08:49:37Z",                // ISO 8601 is not an HTTP date
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(parse_http_date(text).has_value()) << text;
    }
}

}  // namespace
