// Reading JSON text from outside the process (platform answers, files on disk) into a Json
// tree, in time linear in the text's size and with its nesting bounded.
//
// Why not the JSON library's own parse: its tree builder adds each object member to an ordered
// object by first looking the key up among the members before it (quadratic in the width of an
// object), and its depth-limiting callback form rescans each parent container whenever a child
// ends (quadratic in the length of an array: `[{},{},...]`). Answers of a few MiB then took
// minutes. Here the library's tokenizer feeds a tree builder of our own: array elements and
// object members are appended, a repeated key is found with one hash pass when the object ends,
// and a container opened deeper than allowed, or a value past the count allowed, stops the
// parse at once.
//
// The result equals what the library's parse gives for the same text: members keep their order,
// and a key that appears twice keeps the last value at the first key's place.
//
// Errors: JsonParseError. For text that is not JSON its what() is the library's own message,
// which quotes the text near the fault: a caller whose input may hold a secret (a platform
// answer carries tokens and the vault key) must report only `byte()`.
//
// Thread-safety: the function is pure; any thread may call it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/json_values.hpp"

namespace support {

// Nesting allowed by default: far more than any answer or store needs, little enough that the
// recursive walks of the JSON library (copy, dump, compare) stay shallow.
constexpr int kMaxJsonDepth = 64;

struct JsonLimits {
    // Containers that may enclose one another (`[[1]]` nests 2).
    int max_depth = kMaxJsonDepth;
    // Values in the whole text: each number, text, literal, array and object counts one (a
    // member's key does not). A tree takes 16 bytes or more per value whatever the text, so a
    // bound here bounds the memory a short text like `[0,0,...]` can ask for. None by default.
    std::size_t max_values = static_cast<std::size_t>(-1);
};

class JsonParseError : public std::runtime_error {
  public:
    enum class Fault { syntax, too_deep, too_many_values };

    JsonParseError(const std::string& message, Fault fault, std::size_t byte)
        : std::runtime_error(message), fault_(fault), byte_(byte) {}

    // For `too_deep` and `too_many_values`, what() quotes nothing of the text.
    Fault fault() const { return fault_; }
    // The count of bytes read when the parse stopped (1 for a fault on the first byte); 0
    // when a limit stopped it.
    std::size_t byte() const { return byte_; }

  private:
    Fault fault_;
    std::size_t byte_;
};

// Parses `text`, a whole JSON document (blanks around it allowed, nothing else after it, no
// comments, strings in strict UTF-8), within `limits`. Throws JsonParseError.
Json parse_json(std::string_view text, const JsonLimits& limits = {});

}  // namespace support
