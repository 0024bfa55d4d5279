/*
 * Applies one set of rules to loosely typed JSON values: what counts as empty, how a value reads
 * as text, and when it reads as a number. or_else rests on the emptiness test, and as_text
 * supplies the excerpt that integer_of and number_of put in their exceptions. Both number readers
 * trim a text first and accept it only if the parse reaches its end.
 */
#include "support/json_values.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "support/text.hpp"

namespace support {

bool is_empty(const Json* value) {
    if (value == nullptr) {
        return true;
    }
    switch (value->type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return true;
        case Json::value_t::boolean:
            return !value->get<bool>();
        case Json::value_t::number_integer:
            return value->get<long long>() == 0;
        case Json::value_t::number_unsigned:
            return value->get<unsigned long long>() == 0;
        case Json::value_t::number_float:
            return value->get<double>() == 0.0;
        case Json::value_t::string:
            return value->get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return value->empty();
    }
    return true;
}

// The result points into `object`, so it must not outlive it or a change to its members. A member
// that holds null still gives a pointer, not nullptr.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Zero and false count as empty too: a stored 0 with fallback 5 gives 5.
Json or_else(const Json* value, const Json& fallback) {
    return is_empty(value) ? fallback : *value;
}

std::string as_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "";
    }
    // By default dump throws on invalid UTF-8; `replace` writes U+FFFD instead, so a bad text
    // inside an array or object still serialises.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string as_text(const Json* value) { return value == nullptr ? std::string() : as_text(*value); }

namespace {

std::invalid_argument not_an_integer(const Json& value) {
    return std::invalid_argument("Valeur entiere invalide: " + as_text(value).substr(0, 64));
}

}  // namespace

long long integer_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<long long>();
        case Json::value_t::number_unsigned: {
            auto whole = value.get<unsigned long long>();
            if (whole > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
                throw not_an_integer(value);
            }
            return static_cast<long long>(whole);
        }
        case Json::value_t::number_float: {
            double truncated = std::trunc(value.get<double>());
            // 2^63 is exactly representable; anything at or beyond it does not fit.
            if (!std::isfinite(truncated) || truncated >= 9223372036854775808.0 ||
                truncated < -9223372036854775808.0) {
                throw not_an_integer(value);
            }
            return static_cast<long long>(truncated);
        }
        case Json::value_t::string: {
            std::string text = trim(value.get_ref<const std::string&>());
            std::string_view digits = text;
            // from_chars takes a leading '-' but no '+', so the plus is dropped here. The second
            // test keeps "+-5" from then being read as -5.
            if (!digits.empty() && digits.front() == '+') {
                digits.remove_prefix(1);
                if (!digits.empty() && digits.front() == '-') {
                    throw not_an_integer(value);
                }
            }
            long long result = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
            // from_chars stops at the first character it cannot use: the text "12.5" stops at the
            // point and is refused, while the JSON number 12.5 gives 12.
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
                throw not_an_integer(value);
            }
            return result;
        }
        default:
            throw not_an_integer(value);
    }
}

double number_of(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        std::string text = trim(value.get_ref<const std::string&>());
        if (!text.empty()) {
            // strtod reports a range error through errno but does not reset it on success, so a
            // leftover error would otherwise reject a good number.
            errno = 0;
            char* end = nullptr;
            double result = std::strtod(text.c_str(), &end);
            // strtod also reads "inf" and "nan" to their end without an error; isfinite turns them
            // away.
            if (end == text.c_str() + text.size() && errno == 0 && std::isfinite(result)) {
                return result;
            }
        }
    }
    throw std::invalid_argument("Valeur numerique invalide: " + as_text(value).substr(0, 64));
}

}  // namespace support
