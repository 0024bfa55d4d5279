/*
 * Turns the text of an HTTP date into seconds since 1970-01-01 00:00:00 UTC, or nullopt when it
 * cannot be read. The text is trimmed, then offered to three parsers in turn, one per date layout.
 * Each parser starts its own Reader over the whole text, so a failed attempt leaves nothing behind
 * for the next. Matching is exact: names and "GMT" are case-sensitive, and leftover text makes a
 * parser fail. The fields that were read go to moment(), which rejects impossible dates and does
 * the arithmetic.
 */
#include "support/http_date.hpp"

#include <array>
#include <cctype>
#include <cstdint>

namespace support::http {

namespace {

// The position in this list is the month number used below, so January is 0 and the order must not
// change.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads the text from left to right; every step either consumes what it expects or fails.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Consumes nothing on a mismatch, which lets one_of() try its names in turn and asctime_date()
    // test for an optional space.
    bool literal(std::string_view expected) {
        if (text_.substr(0, expected.size()) != expected) {
            return false;
        }
        text_.remove_prefix(expected.size());
        return true;
    }

    // Exactly `count` decimal digits.
    bool digits(int count, int& value) {
        if (text_.size() < static_cast<std::size_t>(count)) {
            return false;
        }
        value = 0;
        for (int i = 0; i < count; ++i) {
            // The cast matters: std::isdigit has undefined behaviour for a negative char, which a
            // byte above 127 can be.
            const char c = text_[static_cast<std::size_t>(i)];
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        text_.remove_prefix(static_cast<std::size_t>(count));
        return true;
    }

    // One of `names`; its position in the list.
    template <std::size_t N>
    bool one_of(const std::array<std::string_view, N>& names, int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    bool time_of_day(int& hour, int& minute, int& second) {
        return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") &&
               digits(2, second);
    }

    bool done() const { return text_.empty(); }

  private:
    std::string_view text_;
};

bool is_leap(int year) {
    // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `month` is zero-based, so 1 is February; it indexes the array unchecked and must be 0 to 11,
    // as one_of() gives it.
    return month == 1 && is_leap(year) ? 29 : kDays[static_cast<std::size_t>(month)];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t year, int month_index, int day) {
    const int month = month_index + 1;
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted first to round down: January
    // of year 0 becomes year -1, era -1.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // Days since 1 March: for 1 January the month term is 10, giving 1532 / 5 = 306.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days. For 1970-01-01: 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

std::optional<double> moment(int year, int month, int day, int hour, int minute, int second) {
    // Second 60 is let through for leap seconds; it counts as the first second of the next minute.
    if (day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(year, month, day);
    return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::optional<double> imf_fixdate(std::string_view text) {
    Reader reader(text);
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The weekday must be a known name but is not compared with the date.
    if (reader.one_of(kShortDays, weekday) && reader.literal(", ") && reader.digits(2, day) &&
        reader.literal(" ") && reader.one_of(kMonths, month) && reader.literal(" ") &&
        reader.digits(4, year) && reader.literal(" ") && reader.time_of_day(hour, minute, second) &&
        reader.literal(" GMT") && reader.done()) {
        return moment(year, month, day, hour, minute, second);
    }
    return std::nullopt;
}

std::optional<double> rfc850_date(std::string_view text) {
    Reader reader(text);
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (reader.one_of(kLongDays, weekday) && reader.literal(", ") && reader.digits(2, day) &&
        reader.literal("-") && reader.one_of(kMonths, month) && reader.literal("-") &&
        reader.digits(2, year) && reader.literal(" ") && reader.time_of_day(hour, minute, second) &&
        reader.literal(" GMT") && reader.done()) {
        // Two-digit years: those that would lie more than 50 years ahead are of the last
        // century. HTTP dates are near the present, so 70 and above read as 19xx.
        return moment(year >= 70 ? 1900 + year : 2000 + year, month, day, hour, minute, second);
    }
    return std::nullopt;
}

std::optional<double> asctime_date(std::string_view text) {
    Reader reader(text);
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!(reader.one_of(kShortDays, weekday) && reader.literal(" ") &&
          reader.one_of(kMonths, month) && reader.literal(" "))) {
        return std::nullopt;
    }
    // The day is two digits or a space and one digit.
    if (!(reader.literal(" ") ? reader.digits(1, day) : reader.digits(2, day))) {
        return std::nullopt;
    }
    if (reader.literal(" ") && reader.time_of_day(hour, minute, second) && reader.literal(" ") &&
        reader.digits(4, year) && reader.done()) {
        return moment(year, month, day, hour, minute, second);
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> parse_http_date(std::string_view text) {
    // Surrounding blanks of a header value are not part of it.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    // The order does not affect the result: what follows the first three letters of the weekday (a
    // comma, more letters or a space) fits only one layout.
    if (auto date = imf_fixdate(text)) {
        return date;
    }
    if (auto date = rfc850_date(text)) {
        return date;
    }
    return asctime_date(text);
}

}  // namespace support::http
