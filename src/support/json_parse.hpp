// Reading JSON text from outside the process (platform answers, files on disk) into a Json
// tree, in time linear in the text's size and with its nesting bounded.
//
// Why not the JSON library's own parse: its tree builder adds each object member to an ordered
// object by first looking the key up among the members before it (quadratic in the width of an
// object), and its depth-limiting callback form rescans each parent container whenever a child
// ends (quadratic in the length of an array: `[{},{},...]`). Answers of a few MiB then took
// minutes. Here the library's tokenizer feeds a tree builder of our own: array elements and
// object members are appended, a repeated key is found with one hash pass when the object ends,
// and a container opened deeper than allowed stops the parse at once.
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

class JsonParseError : public std::runtime_error {
  public:
    JsonParseError(const std::string& message, std::size_t byte, bool too_deep)
        : std::runtime_error(message), byte_(byte), too_deep_(too_deep) {}

    // The count of bytes read when the parse stopped (1 for a fault on the first byte); 0
    // when the nesting was too deep.
    std::size_t byte() const { return byte_; }
    // The text nests containers deeper than allowed; what() then quotes nothing.
    bool too_deep() const { return too_deep_; }

  private:
    std::size_t byte_;
    bool too_deep_;
};

// Parses `text`, a whole JSON document (blanks around it allowed, nothing else after it, no
// comments, strings in strict UTF-8). At most `max_depth` containers may enclose one another
// (`[[1]]` nests 2). Throws JsonParseError.
Json parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace support
