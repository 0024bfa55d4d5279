// The values a dashboard request carries: the page's query parameters ("/?flash=...&tab=...") and
// the fields of a POST's application/x-www-form-urlencoded body. cpp-httplib splits both and
// decodes their percent escapes ("+" standing for a space); a body of any other type carries
// no fields, and the query string never mixes into a form.
//
// Every name and value comes out as UTF-8: a byte sequence that is not UTF-8 (a raw byte or a
// "%FF" no browser would send) is replaced by U+FFFD, one for each maximal invalid part, so
// that what the owner typed can always be shown, stored and sent to the platform as JSON.
//
// Thread-safety: pure functions of the request.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "server_config_web/actions.hpp"

namespace server_config_web {

// The first value of the query parameter `name`, or nothing when the query lacks it.
std::optional<std::string> query_parameter(const httplib::Request& request, const char* name);

// The fields of an urlencoded body (the Content-Type may carry parameters such as a charset).
FormFields form_fields(const httplib::Request& request);

// `text` with each maximal part that is not well-formed UTF-8 replaced by U+FFFD.
std::string with_invalid_utf8_replaced(std::string_view text);

}  // namespace server_config_web
