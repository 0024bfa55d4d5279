// VaultIndex: the decrypted vault index as a document whose top-level keys and blob ids keep
// the order in which they were read or added.
//
// The index maps every blob the node holds to its descriptor, so it grows to tens of
// megabytes, and every vault operation reads it whole and writes it whole. A general JSON tree
// with ordered keys would look every member up linearly while parsing (quadratic in the number
// of blobs). This document instead validates the text in one pass and keeps each member as a
// slice of it; a descriptor is parsed only when it is asked for, and members never touched are
// written back as they came. Texts the fast pass does not take (escapes written as \u, values
// that are not in compact form, nesting deeper than the index ever uses) go through the
// general JSON parser, with the same result.
//
// Reading rules: the text must be strict UTF-8 JSON whose top-level value is an object (else
// "Index coffre invalide."; syntax errors carry the JSON parser's own message); a missing
// `version` reads as "v1" and a missing `objects` as an empty map, both added at the end. When
// a key appears twice, the last value counts, at the first key's place.
//
// Thread-safety: none; one document belongs to one vault operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_values.hpp"

namespace vault {

class VaultIndex {
  public:
    // `version` "v1" and an empty `objects` map.
    static VaultIndex make_default();
    // Takes the decrypted text. Throws std::runtime_error("Index coffre invalide.") for a
    // top-level value that is not an object, and the JSON parser's error for malformed text.
    static VaultIndex parse(std::string text);

    // The descriptor held under the blob id, or nullopt when `objects` holds no object there.
    std::optional<support::Json> descriptor(std::string_view blob_id) const;
    // Sets the blob's descriptor: at its place when the id is already held, else at the end.
    void put(std::string_view blob_id, const support::Json& descriptor);
    // Removes the blob id; false when it was not there.
    bool erase(std::string_view blob_id);

    // The number of blobs held and the sum of their descriptors' `size_bytes` (0 for a
    // descriptor without one), in one pass over the held ids.
    struct Totals {
        std::uint64_t blobs = 0;
        std::uint64_t bytes = 0;
    };
    Totals totals() const;

    // Compact JSON: no whitespace, UTF-8 unescaped, keys in order, no trailing newline.
    std::string serialize() const;

    VaultIndex(VaultIndex&&) noexcept = default;
    VaultIndex& operator=(VaultIndex&&) noexcept = default;

  private:
    VaultIndex() = default;

    // One "key": value pair. Both are slices of the source text or of owned storage. `key` is
    // the text between the quotes as written; `value` is the value's JSON text.
    struct Member {
        std::string_view key;
        std::string_view value;
        // The key holds an escape: compare it decoded.
        bool key_escaped = false;
        // The value is already in the compact form the index is written in.
        bool value_compact = true;
    };

    // Fills members from the text in one validating pass; false when the text needs the
    // general parser (or is not valid).
    bool _scan();
    // Fills members from the general parser's tree.
    void _load_from_tree(const support::Json& tree);
    void _add_missing_top_level_keys();

    std::string_view _own(std::string text);
    static bool _key_equals(const Member& member, std::string_view key);
    static void _append_member(std::string& out, const Member& member);
    // Indexes in `members` whose key is `key`, in order.
    static std::vector<std::size_t> _matches(const std::vector<Member>& members,
                                             std::string_view key);
    Member* _objects_member();
    const Member* _objects_member() const;

    std::string text_;
    // Storage of values and keys written after parsing; a deque keeps slices stable.
    std::deque<std::string> owned_;
    std::vector<Member> top_level_;
    // The members of `objects` when it is an object; its Member in top_level_ then has an
    // empty value, and serialisation writes these instead.
    std::vector<Member> objects_;
    bool objects_is_map_ = false;
};

}  // namespace vault
