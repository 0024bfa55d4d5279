// The value rules that every reader of platform answers and stores applies.
//
// Values travel as nlohmann::ordered_json, whose members keep their insertion order: the
// order is part of the stores' defaults and of the wire bodies. All functions are pure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace support {

using Json = nlohmann::ordered_json;

// A value is empty when it is absent (nullptr), null, false, 0, an empty text, an empty
// array or an empty object.
bool is_empty(const Json* value);
inline bool is_empty(const Json& value) { return is_empty(&value); }

// The member `key` of `object`, or nullptr when `object` is not an object or lacks it.
const Json* member(const Json& object, std::string_view key);

// "A, else B": `value` unless it is empty, in which case `fallback`.
Json or_else(const Json* value, const Json& fallback);

// "As text": a text as it stands, null as the empty text, any other value in its JSON form
// (numbers as written by the JSON writer, true/false, arrays and objects serialised).
std::string as_text(const Json& value);
std::string as_text(const Json* value);

// "Integer of": a whole number as it is, a number with a fraction truncated toward zero, a
// text of decimal digits (optional sign, surrounding blanks allowed) read as a number.
// Anything else, or a value that does not fit in 64 bits, throws std::invalid_argument.
long long integer_of(const Json& value);

// A number as a floating-point value; a text holding a decimal number is read as one.
// Anything else, or a non-finite result, throws std::invalid_argument.
double number_of(const Json& value);

// "Truth of": false for an empty value, true otherwise.
inline bool truth_of(const Json* value) { return !is_empty(value); }

}  // namespace support
