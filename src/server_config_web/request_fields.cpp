/*
 * Turns the raw bytes of a dashboard request into UTF-8 text. Query parameters and urlencoded body
 * fields take separate paths, but both end in the same repair pass, which walks the text once and
 * copies well-formed sequences unchanged.
 */
#include "server_config_web/request_fields.hpp"

namespace server_config_web {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

std::string with_invalid_utf8_replaced(std::string_view text) {
    std::string repaired;
    repaired.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            repaired += text[at++];
            continue;
        }
        // How many continuation bytes follow the lead byte, and the range of the first one
        // (narrower after E0, ED, F0 and F4: no overlong form, surrogate or code point beyond
        // U+10FFFF).
        std::size_t needed = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        // Stops at the first byte that does not fit and leaves it unconsumed, so it is examined
        // again as a lead byte: E2 82 41 gives one U+FFFD, then "A".
        std::size_t end = at + 1;
        std::size_t taken = 0;
        while (taken < needed && end < text.size()) {
            const auto next = static_cast<unsigned char>(text[end]);
            if (next < (taken == 0 ? low : 0x80) || next > (taken == 0 ? high : 0xBF)) {
                break;
            }
            ++end;
            ++taken;
        }
        // A byte that cannot start a sequence (80 to C1, F5 to FF) leaves both counts at 0, so
        // equality alone would copy it through.
        if (needed > 0 && taken == needed) {
            repaired.append(text.substr(at, end - at));
        } else {
            repaired += kReplacementCharacter;
        }
        at = end;
    }
    return repaired;
}

std::optional<std::string> query_parameter(const httplib::Request& request, const char* name) {
    // Keeps an absent parameter apart from one present with an empty value, which comes back as an
    // empty string.
    if (!request.has_param(name)) {
        return std::nullopt;
    }
    return with_invalid_utf8_replaced(request.get_param_value(name));
}

FormFields form_fields(const httplib::Request& request) {
    FormFields fields;
    const std::string content_type = request.get_header_value("Content-Type");
    // A case-sensitive prefix test, matching the spelling is_form_content_type demands; otherwise
    // the result is empty.
    if (content_type.rfind("application/x-www-form-urlencoded", 0) == 0) {
        httplib::Params decoded;
        httplib::detail::parse_query_text(request.body, decoded);
        for (const auto& [name, value] : decoded) {
            fields.emplace(with_invalid_utf8_replaced(name), with_invalid_utf8_replaced(value));
        }
    }
    return fields;
}

}  // namespace server_config_web
