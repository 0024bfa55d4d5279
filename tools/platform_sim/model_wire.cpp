/*
 * Builds the answers and reads the request values that the endpoint handlers share: error answers
 * go through `json_answer`, text members and MAC addresses are trimmed, and nothing here keeps
 * state between calls.
 */
#include "model_wire.hpp"

#include <utility>

#include "model_state.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"

namespace platform_sim::model {

SimAnswer json_answer(int status, const support::Json& body) {
    SimAnswer answer;
    answer.status = status;
    answer.content_type = "application/json";
    // The serializer's default handler throws on invalid UTF-8; `replace` keeps an echoed client
    // string from failing the answer.
    answer.body = body.dump(-1, ' ', false, support::Json::error_handler_t::replace);
    return answer;
}

SimAnswer error_answer(int status, std::string_view detail) {
    return json_answer(status, support::Json{{"detail", std::string(detail)}});
}

SimAnswer bytes_answer(std::string content_type, std::string bytes) {
    SimAnswer answer;
    answer.content_type = std::move(content_type);
    answer.body = std::move(bytes);
    return answer;
}

std::optional<support::Json> parse_object_body(const std::string& body) {
    // With the last argument false, bad JSON comes back as a discarded value instead of an
    // exception.
    support::Json parsed = support::Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

std::string query_value(const RecordedRequest& request, std::string_view name) {
    auto found = request.query.find(std::string(name));
    return found == request.query.end() ? std::string() : found->second;
}

std::string trimmed_text_member(const support::Json& object, std::string_view key) {
    return support::trim(support::as_text(support::member(object, key)));
}

std::string mac_or_unknown(std::string mac) {
    // Trimmed before the test, so a MAC of spaces only counts as missing.
    mac = support::trim(mac);
    return mac.empty() ? std::string(kUnknownMac) : mac;
}

// The inner cast drops the fraction: 12.9 becomes 12.
std::string iso_time(double unix_seconds) {
    // Whole seconds: the node shows these stamps as they are.
    return support::utc_iso8601(static_cast<double>(static_cast<long long>(unix_seconds)));
}

}  // namespace platform_sim::model
