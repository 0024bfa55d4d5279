// Wire helpers of the platform model: JSON and byte answers, reading request bodies and query
// parameters, and the platform's time stamps.
//
// Every JSON answer is written with invalid UTF-8 replaced, so an answer that echoes what a
// client sent is always valid JSON. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim_types.hpp"
#include "support/json_values.hpp"

namespace platform_sim::model {

SimAnswer json_answer(int status, const support::Json& body);
// {"detail": detail} with the given status.
SimAnswer error_answer(int status, std::string_view detail);
SimAnswer bytes_answer(std::string content_type, std::string bytes);

// The body parsed as a JSON object; nullopt when it is not valid JSON or not an object.
std::optional<support::Json> parse_object_body(const std::string& body);

// The first value of query parameter `name`, or "" when absent.
std::string query_value(const RecordedRequest& request, std::string_view name);

// Member `key` of `object` as text, trimmed ("" when absent or null).
std::string trimmed_text_member(const support::Json& object, std::string_view key);

// The MAC address a request names in its body or query, else "Non detectee".
std::string mac_or_unknown(std::string mac);

// UTC time in ISO 8601 form, for the platform's time stamps.
std::string iso_time(double unix_seconds);

}  // namespace platform_sim::model
