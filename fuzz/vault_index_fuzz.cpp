// The reader of the older single-file vault index (what a carry-over reads) on arbitrary text,
// against the general JSON parser: both accept the same texts (but the index refuses nesting
// past the general limit), what the index writes means what the parser read (repeated keys
// collapsed the same way), writing is stable, the records a carry-over takes are exactly the
// descriptors the parser sees, and a store and a delete keep it readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "json_shape.hpp"
#include "support/json_parse.hpp"
#include "support/json_values.hpp"
#include "vault/vault_index.hpp"

namespace {
using support::Json;

std::optional<std::string> reference_reading(const std::string& text) {
    try {
        Json tree = Json::parse(text);
        // The index refuses nesting deeper than any index holds.
        if (!tree.is_object() ||
            fuzzing::json_depth(tree) > static_cast<std::size_t>(support::kMaxJsonDepth))
            return std::nullopt;
        if (!tree.contains("version"))
            tree["version"] = "v1";
        if (!tree.contains("objects"))
            tree["objects"] = Json::object();
        return tree.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> reference = reference_reading(text);
    std::optional<vault::VaultIndex> index;
    try {
        index.emplace(vault::VaultIndex::parse(text));
    } catch (const std::exception&) {
    }
    if (index.has_value() != reference.has_value())
        std::abort();
    if (!index)
        return 0;

    const std::string written = index->serialize();
    const Json tree = Json::parse(written);
    if (tree.dump() != *reference)
        std::abort();

    // What a carry-over takes: every blob id whose value is an object, once, with the value
    // the parser kept for it.
    std::size_t expected = 0;
    if (tree["objects"].is_object())
        for (const auto& [id, value] : tree["objects"].items())
            expected += value.is_object() ? 1 : 0;
    std::size_t visited = 0;
    index->for_each([&](const std::string& id, const Json& descriptor) {
        ++visited;
        if (!tree["objects"].contains(id) || tree["objects"][id] != descriptor)
            std::abort();
    });
    if (visited != expected)
        std::abort();
    if (vault::VaultIndex::parse(written).serialize() != written)
        std::abort();

    const std::string blob_id = size > 0 ? text.substr(0, size % 7) : "id";
    try {
        index->put(blob_id, Json{{"mode", "single"}});
    } catch (const Json::type_error&) {
        return 0;  // an id that is not UTF-8 cannot come from the platform's JSON
    }
    vault::VaultIndex reread = vault::VaultIndex::parse(index->serialize());
    if (!reread.descriptor(blob_id) || !reread.erase(blob_id))
        std::abort();
    (void)vault::VaultIndex::parse(reread.serialize());
    return 0;
}
