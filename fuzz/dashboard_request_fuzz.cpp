// The dashboard's reading of a request from arbitrary bytes: a flags byte, then the query
// string, a newline, and the POST body. What it proves:
//   - the query parameters and form fields decode to UTF-8 text (what the page, the stores and
//     the platform exchanges need): text that was UTF-8 stays as cpp-httplib decoded it, each
//     invalid part becomes U+FFFD; a body that is not urlencoded carries no field;
//   - `_safe_int` gives the number a trimmed "[+-]digits" text stands for when it fits in 64
//     bits, and the default otherwise;
//   - a redirect Location built from any outcome is "/?flash={token}&tab=..." made of
//     unreserved characters and %XX escapes only (no CR/LF, no space, no "//" host), its token
//     naming the outcome the dashboard kept (the message cut at 2000 bytes on a character
//     boundary) and its tab decoding back to the outcome's;
//   - (flag 1) an action taken from any form, with healthy stores and the platform out of
//     reach, raises nothing, ends in a known level and tab, and leaves a configuration that
//     the platform exchanges can still send;
//   - (flag 2) the page drawn for any query shows no text of the query as a message, and an
//     outcome kept with any message and level is shown escaped: the fuzzed page holds exactly
//     the markup characters of the same page with a plain message.
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "offline_agent.hpp"
#include "server_config_web/actions.hpp"
#include "server_config_web/flash_outcomes.hpp"
#include "server_config_web/page_request.hpp"
#include "server_config_web/page_view.hpp"
#include "server_config_web/request_fields.hpp"
#include "support/json_values.hpp"
#include "support/text.hpp"

namespace {

using support::Json;
namespace web = server_config_web;

constexpr std::uint8_t kTakeAction = 1;
constexpr std::uint8_t kDrawPage = 2;
constexpr std::uint8_t kOtherBodyType = 4;

tunnel_client::TunnelClient& agent() {
    return fuzzing::offline_agent("qvix-dashboard-request-fuzz");
}

bool is_valid_utf8(std::string_view text) {
    try {
        (void)Json(std::string(text)).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

// The repair keeps UTF-8 as it stands and replaces each maximal invalid part by U+FFFD, as the
// JSON writer's own replacing mode does.
void check_utf8_repair(std::string_view text) {
    const std::string repaired = web::with_invalid_utf8_replaced(text);
    if (!is_valid_utf8(repaired)) {
        std::abort();
    }
    if (is_valid_utf8(text) && repaired != text) {
        std::abort();
    }
    if (Json(repaired).dump() !=
        Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace)) {
        std::abort();
    }
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// --- _safe_int ---

// The number a text stands for under the documented rule, or nothing.
std::optional<long long> expected_integer(std::string_view value) {
    const std::string text = support::trim(value);
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    // Magnitudes up to 2^63 (the most negative number) in an unsigned 64-bit accumulator.
    const unsigned long long limit =
        static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + (negative ? 1 : 0);
    unsigned long long magnitude = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<long long>(magnitude);
    }
    return magnitude == limit ? std::numeric_limits<long long>::min()
                              : -static_cast<long long>(magnitude);
}

void check_safe_int(const std::optional<std::string>& value) {
    const Json fallback = "stored limit";  // the default may be whatever the platform stored
    const Json result = web::_safe_int(value, fallback);
    const std::optional<long long> expected = value ? expected_integer(*value) : std::nullopt;
    if (!expected) {
        if (result != fallback) {
            std::abort();
        }
        return;
    }
    if (!result.is_number_integer() || result.get<long long>() != *expected) {
        std::abort();
    }
}

// --- redirect_location ---

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // lower-case escapes are not what the encoder writes
}

bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The value of one "name=value" piece, percent-decoded; aborts on anything but unreserved
// characters and %XX escapes.
std::string decoded_value(std::string_view piece, std::string_view name) {
    if (!piece.starts_with(name) || piece.size() <= name.size() || piece[name.size()] != '=') {
        std::abort();
    }
    const std::string_view encoded = piece.substr(name.size() + 1);
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (is_unreserved(encoded[i])) {
            decoded += encoded[i];
            continue;
        }
        if (encoded[i] != '%' || i + 2 >= encoded.size() || hex_value(encoded[i + 1]) < 0 ||
            hex_value(encoded[i + 2]) < 0) {
            std::abort();
        }
        decoded += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
        i += 2;
    }
    return decoded;
}

// The message as the redirect carries it: whole up to 2000 bytes, else cut at 2000 bytes or
// just before, never inside a UTF-8 sequence, and marked with "…".
void check_carried_message(const std::string& message, const std::string& carried) {
    constexpr std::size_t kLimit = 2000;
    if (message.size() <= kLimit) {
        if (carried != message) {
            std::abort();
        }
        return;
    }
    const std::string_view mark = "…";
    if (!carried.ends_with(mark)) {
        std::abort();
    }
    const std::size_t cut = carried.size() - mark.size();
    if (cut > kLimit || message.compare(0, cut, carried, 0, cut) != 0) {
        std::abort();
    }
    // The cut falls on the first byte of a character, and only continuation bytes were dropped
    // between it and the limit.
    if (cut > 0 && is_continuation(message[cut])) {
        std::abort();
    }
    for (std::size_t i = cut + 1; i <= kLimit; ++i) {
        if (!is_continuation(message[i])) {
            std::abort();
        }
    }
}

void check_redirect(const web::ActionOutcome& outcome) {
    const std::string location = web::redirect_location(outcome);
    // Same origin, relative: "/?" and then never a second "/" (which would start a host).
    if (!location.starts_with("/?flash=") || location.find('/', 1) != std::string::npos) {
        std::abort();
    }
    const std::string_view query = std::string_view(location).substr(2);
    const std::size_t tab_at = query.find("&tab=");
    if (tab_at == std::string_view::npos || std::count(query.begin(), query.end(), '&') != 1) {
        std::abort();
    }
    const std::string token = decoded_value(query.substr(0, tab_at), "flash");
    if (token.size() != web::FlashOutcomes::TOKEN_LENGTH ||
        token.find_first_not_of("0123456789abcdef") != std::string::npos) {
        std::abort();
    }
    const std::optional<web::Flash> kept =
        web::dashboard_flash_outcomes().recall(token, web::FlashOutcomes::Clock::now());
    if (!kept || kept->level != outcome.level) {
        std::abort();
    }
    check_carried_message(outcome.ok, kept->message);
    if (decoded_value(query.substr(tab_at + 1), "tab") != outcome.tab) {
        std::abort();
    }
}

// --- actions ---

void check_action(const web::FormFields& form) {
    web::ActionOutcome outcome;
    try {
        outcome = web::perform_action(agent(), form);
    } catch (...) {
        std::abort();  // the server would answer a plain form with its generic error
    }
    web::forget_recent_snapshot();
    if (outcome.level != "success" && outcome.level != "warning" && outcome.level != "danger") {
        std::abort();
    }
    if (outcome.tab != "overview" && outcome.tab != "logs") {
        std::abort();
    }
    check_redirect(outcome);
    // What the platform exchanges send is written as strict JSON.
    try {
        (void)tunnel_client::load_node_config().dump();
    } catch (const Json::type_error&) {
        std::abort();
    }
}

// --- page ---

std::size_t markup_characters(const std::string& page) {
    return static_cast<std::size_t>(std::count_if(
        page.begin(), page.end(), [](char c) { return c == '<' || c == '>' || c == '"'; }));
}

void check_page(web::PageQuery query, const web::Flash& flash) {
    // Whatever the query holds, only a kept outcome is shown: the fuzzed token names none (a
    // measurement failure is the node's own message).
    const std::optional<std::string> shown = web::collect_page_values(agent(), query).flash_message;
    if (shown && !shown->starts_with("Mesure du serveur impossible : ")) {
        std::abort();
    }
    query.flash = web::dashboard_flash_outcomes().remember(flash, web::FlashOutcomes::Clock::now());
    web::PageValues values = web::collect_page_values(agent(), query);
    if (values.active_tab != "overview" && values.active_tab != "logs") {
        std::abort();
    }
    const std::string page = web::render_page(values);
    web::PageValues plain = values;
    if (plain.flash_message) {
        plain.flash_message = "Message";
    }
    plain.flash_level = "success";
    if (markup_characters(page) != markup_characters(web::render_page(plain))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t newline = rest.find('\n');
    const std::string query_text(rest.substr(0, newline));
    const std::string body(newline == std::string_view::npos ? "" : rest.substr(newline + 1));

    // The request as the server hands it over: the query string parsed into params (a request
    // target never holds a raw newline), the body kept whole.
    httplib::Request request;
    request.method = "POST";
    httplib::detail::parse_query_text(query_text, request.params);
    request.body = body;
    request.set_header("Content-Type", (flags & kOtherBodyType) != 0
                                           ? "text/plain; charset=utf-8"
                                           : "application/x-www-form-urlencoded; charset=UTF-8");

    const web::PageQuery query{web::query_parameter(request, "flash"),
                               web::query_parameter(request, "tab"), std::nullopt};
    const std::optional<std::string> ok = web::query_parameter(request, "ok");
    const std::optional<std::string> level = web::query_parameter(request, "level");
    const web::FormFields form = web::form_fields(request);
    if ((flags & kOtherBodyType) != 0 && !form.empty()) {
        std::abort();
    }
    for (const std::optional<std::string>& value : {query.flash, query.tab, ok, level}) {
        if (value && !is_valid_utf8(*value)) {
            std::abort();
        }
    }
    for (const auto& [name, value] : form) {
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) {
            std::abort();
        }
    }
    // Fields that were UTF-8 already come out as cpp-httplib decoded them.
    if ((flags & kOtherBodyType) == 0) {
        httplib::Params decoded;
        httplib::detail::parse_query_text(body, decoded);
        if (decoded.size() != form.size()) {
            std::abort();
        }
        for (const auto& field : decoded) {
            const auto [first, last] = form.equal_range(field.first);
            const bool kept = std::any_of(first, last, [&](const auto& candidate) {
                return candidate.second == field.second;
            });
            if (is_valid_utf8(field.first) && is_valid_utf8(field.second) && !kept) {
                std::abort();
            }
        }
    }
    check_utf8_repair(rest);

    check_safe_int(std::nullopt);
    check_safe_int(std::string(rest));
    const auto limit = form.find("storage_limit_gb");
    if (limit != form.end()) {
        check_safe_int(limit->second);
    }

    // Any texts may reach a redirect: a platform's message, and here even the level and tab.
    check_redirect({ok.value_or(body), level.value_or(""), query.tab.value_or("")});
    check_redirect({body, "success", "overview"});
    if (!rest.empty()) {
        // A message beyond 2000 bytes, with fuzzed bytes around the cut.
        std::string long_message;
        while (long_message.size() <= 2000) {
            long_message += rest;
        }
        check_redirect({long_message, "warning", "logs"});
    }

    if ((flags & kTakeAction) != 0) {
        check_action(form);
    }
    if ((flags & kDrawPage) != 0) {
        check_page(query, web::Flash{ok.value_or(body), level.value_or("")});
    }
    return 0;
}
