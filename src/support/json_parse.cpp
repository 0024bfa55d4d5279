#include "support/json_parse.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace support {

namespace {

using Members = Json::object_t::Container;

// Objects this small are checked for a repeated key pair by pair.
constexpr std::size_t kPairwiseCheckLimit = 8;

bool has_repeated_key_pairwise(const Members& members) {
    for (std::size_t i = 1; i < members.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (members[i].first == members[j].first)
                return true;
    return false;
}

// The members in order with each key once: at the place of its first appearance, with the
// value of its last. One pass, with an open-addressing table of member indexes.
void merge_repeated_keys(Members& members) {
    const std::size_t count = members.size();
    if (count < 2)
        return;
    if (count <= kPairwiseCheckLimit && !has_repeated_key_pairwise(members))
        return;

    std::size_t capacity = 1;
    while (capacity < 2 * count)
        capacity <<= 1;
    const std::size_t mask = capacity - 1;
    constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    // Slot of the table -> place in the merged order; `last` says which member gives the value.
    std::vector<std::size_t> table(capacity, kFree);
    std::vector<std::size_t> first;
    std::vector<std::size_t> last;
    first.reserve(count);
    last.reserve(count);
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& key = members[i].first;
        std::size_t slot = hash(key) & mask;
        while (table[slot] != kFree && members[first[table[slot]]].first != key)
            slot = (slot + 1) & mask;
        if (table[slot] == kFree) {
            table[slot] = first.size();
            first.push_back(i);
            last.push_back(i);
        } else {
            last[table[slot]] = i;
        }
    }
    if (first.size() == count)
        return;

    // Keys are const in place: the merged members are built anew.
    Members merged;
    merged.reserve(first.size());
    for (std::size_t place = 0; place < first.size(); ++place)
        merged.emplace_back(members[first[place]].first, std::move(members[last[place]].second));
    members = std::move(merged);
}

// Builds the tree from the tokenizer's events (the JSON library's SAX interface). `open_`
// holds the containers being filled, outermost first; only the innermost one grows, so the
// pointers to the others stay valid.
class TreeBuilder {
  public:
    TreeBuilder(Json& root, const JsonLimits& limits)
        : root_(root),
          max_depth_(static_cast<std::size_t>(limits.max_depth < 0 ? 0 : limits.max_depth)),
          values_left_(limits.max_values) {}

    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)) != nullptr; }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return place(Json(value)) != nullptr;
    }
    // The tokenizer clears its buffer before the next token: the text can be taken over.
    bool string(Json::string_t& value) { return place(Json(std::move(value))) != nullptr; }
    bool binary(Json::binary_t& value) { return place(Json(std::move(value))) != nullptr; }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(Json::string_t& key) {
        Members& members = open_.back()->get_ref<Json::object_t&>();
        members.emplace_back(std::move(key), nullptr);
        member_value_ = &members.back().second;
        return true;
    }
    bool end_object() {
        merge_repeated_keys(open_.back()->get_ref<Json::object_t&>());
        open_.pop_back();
        return true;
    }

    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    // Called with the library's parse_error, or out_of_range for a number too large.
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& error) {
        error_message_ = error.what();
        error_byte_ = position;
        return false;
    }

    JsonParseError::Fault fault() const { return fault_; }
    const std::string& error_message() const { return error_message_; }
    std::size_t error_byte() const { return error_byte_; }

  private:
    // Stores a value where the document expects it; returns where it now lies, or nullptr when
    // the count of values allowed is used up.
    Json* place(Json&& value) {
        if (values_left_ == 0) {
            fault_ = JsonParseError::Fault::too_many_values;
            return nullptr;
        }
        --values_left_;
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            Json::array_t& elements = container.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_value_ = std::move(value);
        return member_value_;
    }

    bool open(Json::value_t type) {
        if (open_.size() >= max_depth_) {
            fault_ = JsonParseError::Fault::too_deep;
            return false;
        }
        Json* container = place(Json(type));
        if (container == nullptr)
            return false;
        open_.push_back(container);
        return true;
    }

    Json& root_;
    const std::size_t max_depth_;
    std::size_t values_left_;
    std::vector<Json*> open_;
    // The value of the member whose key came last, in the innermost object.
    Json* member_value_ = nullptr;
    JsonParseError::Fault fault_ = JsonParseError::Fault::syntax;
    std::string error_message_;
    std::size_t error_byte_ = 0;
};

}  // namespace

Json parse_json(std::string_view text, const JsonLimits& limits) {
    Json root;
    TreeBuilder builder(root, limits);
    if (Json::sax_parse(text.data(), text.data() + text.size(), &builder))
        return root;
    switch (builder.fault()) {
        case JsonParseError::Fault::too_deep:
            throw JsonParseError("JSON invalide: imbrication trop profonde.",
                                 JsonParseError::Fault::too_deep, 0);
        case JsonParseError::Fault::too_many_values:
            throw JsonParseError("JSON invalide: trop de valeurs.",
                                 JsonParseError::Fault::too_many_values, 0);
        case JsonParseError::Fault::syntax:
            break;
    }
    throw JsonParseError(builder.error_message(), JsonParseError::Fault::syntax,
                         builder.error_byte());
}

}  // namespace support
