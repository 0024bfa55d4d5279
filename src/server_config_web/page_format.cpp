/*
 * Turns JSON values, byte counts and status words into the dashboard's display text, and tells web
 * addresses from others. The amounts go through number_or_zero, which turns unusable input into 0,
 * while the vault sentences return an empty string when there is nothing to say. The functions
 * keep no state and can be called in any order.
 */
#include "server_config_web/page_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace server_config_web {

namespace {

double number_or_zero(const Json* value) {
    if (support::is_empty(value)) {
        return 0.0;
    }
    try {
        // Only std::invalid_argument is turned into 0; any other exception would pass through to
        // the caller.
        return support::number_of(*value);
    } catch (const std::invalid_argument&) {
        return 0.0;
    }
}

char ascii_upper(char c) {
    // The cast is required: std::toupper is undefined for negative values, which bytes of UTF-8
    // text can be where char is signed.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

char ascii_lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string euro_amount(const Json* centimes) {
    return fmt::format("{:.2f} €", number_or_zero(centimes) / 100.0);
}

std::string centime_amount(const Json* centimes) {
    return fmt::format("{:.4f} ct", number_or_zero(centimes));
}

std::string gigabytes(const Json* value) {
    // as_text prints numbers as the JSON writer does: shortest form, and a decimal keeps at
    // least one digit after the point.
    return support::as_text(value) + " Go";
}

std::string vault_holding(std::uint64_t held_bytes, const Json* limit_gb) {
    if (limit_gb == nullptr || !limit_gb->is_number()) {
        return {};
    }
    const double gib = static_cast<double>(held_bytes) / 1073741824.0;
    // Held as a decimal, so exactly 5 GiB reads "5.0 Go" while an integer limit of 5 reads "5 Go".
    const Json held(std::round(gib * 100.0) / 100.0);
    return "Coffre : " + gigabytes(&held) + " sur " + gigabytes(limit_gb) + " autorisés";
}

namespace {

// A size in decimal units with one decimal and a decimal comma: 28311552 -> "28,3 Mo".
std::string french_size(std::uint64_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + (bytes < 2 ? " octet" : " octets");
    }
    static constexpr const char* kUnits[] = {"ko", "Mo", "Go", "To"};
    // 999960 bytes is 999.96 ko, which would print as "1000,0"; the loop sees the rounded figure
    // and moves on to "1,0 Mo". At "To" it stops, so larger sizes just grow: "5000,0 To".
    double scaled = static_cast<double>(bytes) / 1e3;
    std::size_t unit = 0;
    // The unit in which the rounded figure stays below 1000 ("1,0 Mo", never "1000,0 ko").
    while (std::round(scaled * 10.0) >= 10000.0 && unit + 1 < std::size(kUnits)) {
        scaled /= 1e3;
        ++unit;
    }
    std::string text = fmt::format("{:.1f}", scaled);
    std::replace(text.begin(), text.end(), '.', ',');
    return text + " " + kUnits[unit];
}

}  // namespace

std::string vault_orphans(std::uint64_t objects, std::uint64_t bytes) {
    if (objects == 0) {
        return {};
    }
    return "Objets orphelins : " + std::to_string(objects) + " (" + french_size(bytes) +
           ") — fichiers du coffre qu'aucun blob ne nomme ; rien n'est supprimé sans vous.";
}

std::string status_title(const std::string& status) {
    std::string title;
    title.reserve(status.size());
    bool word_start = true;
    for (char c : status) {
        if (c == '_') {
            c = ' ';
        }
        if (c == ' ') {
            title += c;
            word_start = true;
            continue;
        }
        if (is_ascii_letter(c)) {
            title += word_start ? ascii_upper(c) : ascii_lower(c);
        } else {
            title += c;
        }
        // Any character other than a space ends the word's start, digits included: "2ND_TRY"
        // becomes "2nd Try".
        word_start = false;
    }
    return title;
}

bool is_web_address(const std::string& address) {
    const std::string::size_type colon = address.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string scheme;
    for (char c : address.substr(0, colon)) {
        scheme += ascii_lower(c);
    }
    // The text before the first colon must be the whole scheme, so a leading space fails. On a
    // short address such as "http:", compare sees fewer than three characters and reports a
    // difference without throwing.
    return (scheme == "http" || scheme == "https") && address.compare(colon, 3, "://") == 0;
}

}  // namespace server_config_web
