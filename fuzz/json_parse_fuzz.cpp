// The linear JSON reader on arbitrary text, against the JSON library's own parse: it accepts
// exactly the texts the library accepts that stay within the limits (nesting, count of values),
// builds the same tree (members in order, a repeated key's last value at its first place), and
// refuses the others with the library's message and position, or as past a limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "json_shape.hpp"
#include "support/json_parse.hpp"
#include "support/json_values.hpp"

namespace {
using support::Json;

// Small limits, so that short inputs reach them.
constexpr support::JsonLimits kLimits{6, 40};

struct Reference {
    std::optional<Json> tree;
    std::string message;
    std::size_t byte = 0;
};

Reference library_reading(const std::string& text) {
    Reference reference;
    try {
        reference.tree = Json::parse(text);
    } catch (const Json::parse_error& error) {
        reference.message = error.what();
        reference.byte = error.byte;
    } catch (const Json::exception& error) {
        reference.message = error.what();
    }
    return reference;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Reference reference = library_reading(text);
    const bool too_deep_for_us =
        reference.tree &&
        fuzzing::json_depth(*reference.tree) > static_cast<std::size_t>(kLimits.max_depth);
    const bool too_many_for_us =
        reference.tree && fuzzing::json_values(*reference.tree) > kLimits.max_values;
    try {
        const Json tree = support::parse_json(text, kLimits);
        if (!reference.tree || too_deep_for_us || too_many_for_us ||
            tree.dump() != reference.tree->dump())
            std::abort();
    } catch (const support::JsonParseError& error) {
        switch (error.fault()) {
            // Only text the library refuses too, or that passes the limit.
            case support::JsonParseError::Fault::too_deep:
                if (reference.tree && !too_deep_for_us)
                    std::abort();
                break;
            case support::JsonParseError::Fault::too_many_values:
                if (reference.tree && !too_many_for_us)
                    std::abort();
                break;
            case support::JsonParseError::Fault::syntax:
                if (reference.tree || error.what() != reference.message ||
                    (reference.byte != 0 && error.byte() != reference.byte))
                    std::abort();
                break;
        }
    }
    return 0;
}
