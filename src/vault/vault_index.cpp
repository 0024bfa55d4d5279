/*
 * Reads, edits and rewrites a JSON index while leaving most of it as unparsed text. Parsing first
 * tries a single scan that validates the text and records keys and values as slices of it; if the
 * scan declines, a full tree is built and dumped piece by piece into the same member lists.
 * Lookups compare keys, edits store new text and point a member at it, and serialisation joins the
 * slices again. The slices point into owned storage, so a string there must stay unmodified while
 * a member refers to it. Both ways of parsing end by adding missing top-level keys, which later
 * edits rely on.
 */
#include "vault/vault_index.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "support/json_parse.hpp"

namespace vault {
using support::Json;

namespace {

// These views refer to string literals, which live as long as the program, so a Member can hold
// them directly without a copy in owned_.
constexpr std::string_view OBJECTS_KEY = "objects";
constexpr std::string_view VERSION_KEY = "version";
// Descriptors nest three levels deep; anything much deeper is left to the general parser,
// which refuses nesting deeper than support::kMaxJsonDepth.
constexpr int MAX_FAST_DEPTH = 32;
// The index has two top-level keys. The fast pass looks each one up among those before it, so
// a text with more is left to the general parser, whose time stays linear in any width.
constexpr std::size_t MAX_FAST_TOP_LEVEL_MEMBERS = 16;
// Integers of up to 18 digits are written back unchanged by the JSON writer.
constexpr std::ptrdiff_t MAX_COMPACT_DIGITS = 18;

// Bytes that end the plain run of a JSON string: the quote, the backslash, control
// characters and every non-ASCII byte (checked as UTF-8).
constexpr std::array<bool, 256> make_string_stops() {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 0x20; ++c)
        stops[c] = true;
    for (int c = 0x80; c < 0x100; ++c)
        stops[c] = true;
    stops['"'] = true;
    stops['\\'] = true;
    return stops;
}
// Filled at compile time, so that finding the end of a plain run costs one table lookup per byte.
constexpr std::array<bool, 256> STRING_STOPS = make_string_stops();

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex has accepted: anything else would fall through to the upper-case
// branch and give a meaningless number.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One validating pass over JSON text. Every method returns false when the text is invalid or
// outside what the fast path takes; the caller then hands the text to the general parser.
// `compact` turns false when a value would be written differently by the JSON writer.
class Scanner {
  public:
    // Keeps bare pointers, so the text must outlive the scanner. After a method returns false the
    // position is wherever the scan stopped, and scanning cannot resume from there.
    Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

    const char* position() const { return p_; }
    bool at_end() const { return p_ == end_; }
    bool peek(char c) const { return p_ != end_ && *p_ == c; }
    bool consume(char c) {
        if (!peek(c))
            return false;
        ++p_;
        return true;
    }

    // Skips blanks inside a value, which the JSON writer would not have written.
    void skip_blanks(bool& compact) {
        // Only ever lowers the flag: `compact` gathers the verdict over a whole value, so a later
        // clean part must not set it back to true.
        if (skip_blanks())
            compact = false;
    }

    // Skips blanks; returns whether there were any.
    bool skip_blanks() {
        const char* start = p_;
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
        return p_ != start;
    }

    // A string at the current position; `content` receives the text between the quotes.
    bool string(std::string_view& content, bool& escaped, bool& compact) {
        if (!consume('"'))
            return false;
        const char* start = p_;
        for (;;) {
            // The cast matters where char is signed: a byte such as 0xC3 would otherwise become a
            // negative index.
            while (p_ != end_ && !STRING_STOPS[static_cast<unsigned char>(*p_)])
                ++p_;
            if (p_ == end_)
                return false;
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                // The slice is the raw text, with escapes left undecoded; `escaped` tells the
                // caller whether decoding is needed before comparing.
                content = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\') {
                // Set and never cleared here, so the caller must pass the flag in as false.
                escaped = true;
                if (!escape(compact))
                    return false;
                continue;
            }
            // JSON does not allow raw control characters inside a string; they have to be written
            // as escapes.
            if (c < 0x20)
                return false;
            if (!utf8_sequence())
                return false;
        }
    }

    // Any JSON value.
    bool value(int depth, bool& compact) {
        // `depth` counts the containers already entered. Objects and arrays are entered with one
        // more, and they pass their own depth on to their members, so siblings do not add up.
        if (p_ == end_)
            return false;
        switch (*p_) {
            case '"': {
                std::string_view ignored;
                bool escaped = false;
                return string(ignored, escaped, compact);
            }
            case '{':
                return object(depth + 1, compact);
            case '[':
                return array(depth + 1, compact);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                // Every other first character lands here, and number() refuses whatever does not
                // start with a digit or a minus sign. That is also how the stray bracket in [1,]
                // is caught.
                return number(compact);
        }
    }

  private:
    bool object(int depth, bool& compact) {
        // Tested on entry, before any recursion, so the call stack stays bounded whatever the text
        // holds.
        if (depth > MAX_FAST_DEPTH)
            return false;
        ++p_;  // '{'
        skip_blanks(compact);
        if (consume('}'))
            return true;
        for (;;) {
            std::string_view key;
            bool escaped = false;
            // A key is required after each comma, so {"a":1,} fails here on the closing brace.
            if (!string(key, escaped, compact))
                return false;
            skip_blanks(compact);
            if (!consume(':'))
                return false;
            skip_blanks(compact);
            if (!value(depth, compact))
                return false;
            skip_blanks(compact);
            if (consume('}'))
                return true;
            if (!consume(','))
                return false;
            skip_blanks(compact);
        }
    }

    bool array(int depth, bool& compact) {
        if (depth > MAX_FAST_DEPTH)
            return false;
        ++p_;  // '['
        skip_blanks(compact);
        if (consume(']'))
            return true;
        for (;;) {
            if (!value(depth, compact))
                return false;
            skip_blanks(compact);
            if (consume(']'))
                return true;
            if (!consume(','))
                return false;
            skip_blanks(compact);
        }
    }

    bool literal(std::string_view word) {
        // The length is compared first so that the view never reaches past the end of the text.
        // What follows the word is left to the caller, which expects a separator or a closing
        // bracket.
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool number(bool& compact) {
        const char* start = p_;
        consume('-');
        if (p_ == end_ || !is_digit(*p_))
            return false;
        // A leading zero must stand alone: for 012 the scan stops after the 0, and the caller then
        // fails on the 1 because it expects a separator.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_digit(*p_))
                ++p_;
        }
        const char* integer_end = p_;
        bool plain_integer = true;
        if (consume('.')) {
            plain_integer = false;
            if (p_ == end_ || !is_digit(*p_))
                return false;
            while (p_ != end_ && is_digit(*p_))
                ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            plain_integer = false;
            ++p_;
            // Takes at most one sign: 1e+5 and 1e-5 pass, while 1e+-5 fails at the digit test
            // below.
            if (!consume('+'))
                consume('-');
            if (p_ == end_ || !is_digit(*p_))
                return false;
            while (p_ != end_ && is_digit(*p_))
                ++p_;
        }
        // A number beyond a double's range is refused, as the general parser refuses it:
        // handed over to that parser, whose error names it.
        if (!plain_integer &&
            !std::isfinite(std::strtod(std::string(start, p_).c_str(), nullptr)))
            return false;
        const std::string_view integer(start, static_cast<std::size_t>(integer_end - start));
        // The sign is not counted as a digit, so -123456789012345678 has 18 and stays compact,
        // while a 19-digit integer is reprinted. Fractions and exponents are reprinted too, since
        // 1.50 or 1e2 may be spelled differently by the writer.
        if (!plain_integer || integer == "-0" ||
            integer.size() - (integer.front() == '-' ? 1 : 0) >
                static_cast<std::size_t>(MAX_COMPACT_DIGITS))
            compact = false;
        return true;
    }

    // After a backslash. The JSON writer escapes only these seven characters by letter and
    // other control characters as \u00xx; any other escape is valid but not compact.
    bool escape(bool& compact) {
        ++p_;  // '\\'
        if (p_ == end_)
            return false;
        const char c = *p_++;
        switch (c) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            case '/':
                compact = false;
                return true;
            case 'u': {
                // The remaining length is tested first, so the four digits can be read without
                // passing the end.
                if (end_ - p_ < 4 || !is_hex(p_[0]) || !is_hex(p_[1]) || !is_hex(p_[2]) ||
                    !is_hex(p_[3]))
                    return false;
                const int code = (hex_value(p_[0]) << 12) | (hex_value(p_[1]) << 8) |
                                 (hex_value(p_[2]) << 4) | hex_value(p_[3]);
                // Surrogate pairs are left to the general parser.
                if (code >= 0xD800 && code <= 0xDFFF)
                    return false;
                const bool writer_form =
                    code < 0x20 && code != '\b' && code != '\f' && code != '\n' && code != '\r' &&
                    code != '\t' && p_[0] == '0' && p_[1] == '0' && !(p_[3] >= 'A' && p_[3] <= 'F');
                if (!writer_form)
                    compact = false;
                p_ += 4;
                return true;
            }
            default:
                return false;
        }
    }

    // One multi-byte UTF-8 sequence at the current position, strictly (no overlong forms,
    // no surrogates, nothing above U+10FFFF).
    bool utf8_sequence() {
        // Offsets are relative to p_ and unchecked: each branch below compares `left` with the
        // sequence length before it reads a continuation byte.
        const auto byte = [this](std::ptrdiff_t offset) {
            return static_cast<unsigned char>(p_[offset]);
        };
        const auto continuation = [&](std::ptrdiff_t offset) {
            return (byte(offset) & 0xC0) == 0x80;
        };
        const std::ptrdiff_t left = end_ - p_;
        const unsigned char lead = byte(0);
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (left < 2 || !continuation(1))
                return false;
            p_ += 2;
            return true;
        }
        if (lead >= 0xE0 && lead <= 0xEF) {
            if (left < 3 || !continuation(1) || !continuation(2))
                return false;
            // The second byte decides these cases: E0 80 80 would be an overlong form, and ED A0
            // 80 would encode the surrogate U+D800.
            if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F))
                return false;
            p_ += 3;
            return true;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3))
                return false;
            if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))
                return false;
            p_ += 4;
            return true;
        }
        // Reached for bytes that cannot start a sequence: a lone continuation byte, C0 and C1, and
        // F5 and above.
        return false;
    }

    const char* p_;
    const char* end_;
};

// Puts the quotes back around the raw key and lets the general parser undo the escapes, so that
// escape rules live in one place. `written` must be the inside of a valid JSON string.
std::string decode_key(std::string_view written) {
    return support::parse_json("\"" + std::string(written) + "\"").get<std::string>();
}

// The text between the quotes of the JSON writer's form of `text`.
std::string encode_key(std::string_view text) {
    // Inverse of decode_key. The text a"b is dumped as "a\"b", and dropping the outer quotes
    // leaves a\"b, the form in which Member::key is kept.
    std::string quoted = Json(std::string(text)).dump();
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

VaultIndex VaultIndex::make_default() {
    VaultIndex index;
    index._add_missing_top_level_keys();
    return index;
}

VaultIndex VaultIndex::parse(std::string text) {
    VaultIndex index;
    // The text has to move into owned_ before the scan, because the slices that _scan records
    // point into this stored string.
    index.owned_.push_back(std::move(text));
    if (!index._scan()) {
        // A failed scan may already have recorded members and set the map flag. They must go
        // before the tree is loaded, or the same members would be listed twice.
        index.top_level_.clear();
        index.objects_.clear();
        index.objects_is_map_ = false;
        // The general parser gives its own error for malformed text.
        const Json tree = support::parse_json(index.owned_.front());
        if (!tree.is_object())
            throw std::runtime_error("Index coffre invalide.");
        index._load_from_tree(tree);
        // Possible only on this path: _load_from_tree gives its members their own strings, so no
        // slice refers to the source text any more and its memory can be released.
        index.owned_.front().clear();
        index.owned_.front().shrink_to_fit();
    }
    index._add_missing_top_level_keys();
    return index;
}

// Expects the source text at the front of owned_ and empty member lists. On false the lists may be
// partly filled, and the caller has to clear them.
bool VaultIndex::_scan() {
    const std::string& text = owned_.front();
    Scanner scanner(text.data(), text.data() + text.size());
    scanner.skip_blanks();
    if (!scanner.consume('{'))
        return false;
    scanner.skip_blanks();
    if (!scanner.consume('}')) {
        for (;;) {
            Member member;
            bool key_compact = true;
            if (!scanner.string(member.key, member.key_escaped, key_compact))
                return false;
            // The top level is small: escaped or repeated keys, or many keys, go to the general
            // parser.
            if (member.key_escaped || !key_compact ||
                top_level_.size() >= MAX_FAST_TOP_LEVEL_MEMBERS ||
                !_matches(top_level_, member.key).empty())
                return false;
            // Blanks at this level and between blobs do not affect compactness, because serialize
            // writes these separators itself.
            scanner.skip_blanks();
            if (!scanner.consume(':'))
                return false;
            scanner.skip_blanks();
            // If `objects` holds something other than a map, the other branch keeps it as an
            // ordinary member and objects_is_map_ stays false.
            if (member.key == OBJECTS_KEY && scanner.peek('{')) {
                scanner.consume('{');
                objects_is_map_ = true;
                scanner.skip_blanks();
                if (!scanner.consume('}')) {
                    for (;;) {
                        Member blob;
                        bool blob_key_compact = true;
                        // An escaped blob id is accepted as long as it is in the writer's form,
                        // since keys are written back without being reprinted.
                        if (!scanner.string(blob.key, blob.key_escaped, blob_key_compact) ||
                            !blob_key_compact)
                            return false;
                        scanner.skip_blanks();
                        if (!scanner.consume(':'))
                            return false;
                        scanner.skip_blanks();
                        const char* value_start = scanner.position();
                        // Starts at depth 1 because the objects map was entered here and not
                        // through value(), so the depth limit counts the same levels for a blob as
                        // for any other member.
                        if (!scanner.value(1, blob.value_compact))
                            return false;
                        blob.value = std::string_view(
                            value_start,
                            static_cast<std::size_t>(scanner.position() - value_start));
                        // Repeated ids are kept as they come. Looking each one up here would make
                        // the scan quadratic, so the lookup methods settle duplicates instead.
                        objects_.push_back(blob);
                        scanner.skip_blanks();
                        if (scanner.consume('}'))
                            break;
                        if (!scanner.consume(','))
                            return false;
                        scanner.skip_blanks();
                    }
                }
            } else {
                const char* value_start = scanner.position();
                if (!scanner.value(0, member.value_compact))
                    return false;
                member.value = std::string_view(
                    value_start, static_cast<std::size_t>(scanner.position() - value_start));
            }
            top_level_.push_back(member);
            scanner.skip_blanks();
            if (scanner.consume('}'))
                break;
            if (!scanner.consume(','))
                return false;
            scanner.skip_blanks();
        }
    }
    scanner.skip_blanks();
    // Anything but blanks after the closing brace makes the whole scan fail.
    return scanner.at_end();
}

void VaultIndex::_load_from_tree(const Json& tree) {
    for (const auto& [key, value] : tree.items()) {
        Member member;
        // The tree holds decoded keys, so they are encoded again to match the as-written form that
        // the scan produces.
        member.key = _own(encode_key(key));
        member.key_escaped = member.key.find('\\') != std::string_view::npos;
        if (key == OBJECTS_KEY && value.is_object()) {
            objects_is_map_ = true;
            for (const auto& [blob_id, blob_value] : value.items()) {
                Member blob;
                blob.key = _own(encode_key(blob_id));
                blob.key_escaped = blob.key.find('\\') != std::string_view::npos;
                // A dumped value is compact by construction, so value_compact keeps its default of
                // true.
                blob.value = _own(blob_value.dump());
                objects_.push_back(blob);
            }
        } else {
            member.value = _own(value.dump());
        }
        top_level_.push_back(member);
    }
}

void VaultIndex::_add_missing_top_level_keys() {
    // Runs after either way of parsing. From then on top_level_ has an `objects` member, which
    // put() depends on when it dereferences _objects_member().
    if (_matches(top_level_, VERSION_KEY).empty())
        top_level_.push_back(Member{VERSION_KEY, _own("\"v1\""), false, true});
    if (_matches(top_level_, OBJECTS_KEY).empty()) {
        top_level_.push_back(Member{OBJECTS_KEY, {}, false, true});
        objects_is_map_ = true;
        objects_.clear();
    }
}

std::string_view VaultIndex::_own(std::string text) {
    // Appending to a deque does not move its existing strings, so slices handed out earlier stay
    // valid, even for short strings stored inside the string object.
    owned_.push_back(std::move(text));
    return owned_.back();
}

bool VaultIndex::_key_equals(const Member& member, std::string_view key) {
    if (!member.key_escaped)
        return member.key == key;
    // Decoding calls the general parser, so it is kept for the keys that need it; the others are
    // compared byte for byte.
    return decode_key(member.key) == key;
}

std::vector<std::size_t> VaultIndex::_matches(const std::vector<Member>& members,
                                              std::string_view key) {
    std::vector<std::size_t> found;
    // Walks the whole list rather than stopping at the first hit, because callers need both the
    // first place and the last value of a repeated key. Each lookup is therefore linear in the
    // number of members.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (_key_equals(members[i], key))
            found.push_back(i);
    }
    return found;
}

VaultIndex::Member* VaultIndex::_objects_member() {
    const std::vector<std::size_t> found = _matches(top_level_, OBJECTS_KEY);
    return found.empty() ? nullptr : &top_level_[found.front()];
}

const VaultIndex::Member* VaultIndex::_objects_member() const {
    const std::vector<std::size_t> found = _matches(top_level_, OBJECTS_KEY);
    return found.empty() ? nullptr : &top_level_[found.front()];
}

std::optional<Json> VaultIndex::descriptor(std::string_view blob_id) const {
    if (!objects_is_map_)
        return std::nullopt;
    const std::vector<std::size_t> found = _matches(objects_, blob_id);
    if (found.empty())
        return std::nullopt;
    // A repeated id counts with its last value.
    Json value = support::parse_json(objects_[found.back()].value);
    if (!value.is_object())
        return std::nullopt;
    return value;
}

void VaultIndex::put(std::string_view blob_id, const Json& descriptor) {
    if (!objects_is_map_) {
        // `objects` held something other than a map: it becomes one.
        _objects_member()->value = {};
        objects_is_map_ = true;
        objects_.clear();
    }
    // The text is dumped before any member is changed, so an exception from dump() leaves the
    // existing blobs as they were.
    const std::string_view value = _own(descriptor.dump());
    std::vector<std::size_t> found = _matches(objects_, blob_id);
    if (found.empty()) {
        const std::string_view key = _own(encode_key(blob_id));
        objects_.push_back(Member{key, value, key.find('\\') != std::string_view::npos, true});
        return;
    }
    Member& first = objects_[found.front()];
    first.value = value;
    first.value_compact = true;
    // Drops the later duplicates, from the back so that the remaining indexes stay right. With
    // matches at 1, 4 and 6, it removes 6, then 4, and stops at 1. `first` stays valid because
    // only elements behind it are erased.
    for (auto it = found.rbegin(); it != found.rend() && *it != found.front(); ++it)
        objects_.erase(objects_.begin() + static_cast<std::ptrdiff_t>(*it));
}

bool VaultIndex::erase(std::string_view blob_id) {
    if (!objects_is_map_)
        return false;
    const std::vector<std::size_t> found = _matches(objects_, blob_id);
    // Removes every occurrence of the id, last one first: erasing from the front would shift the
    // indexes still to be used.
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        objects_.erase(objects_.begin() + static_cast<std::ptrdiff_t>(*it));
    return !found.empty();
}

void VaultIndex::for_each(const std::function<void(const std::string&, const Json&)>& visit) const {
    if (!objects_is_map_)
        return;
    // A repeated id counts with its last value, at its first place.
    std::unordered_map<std::string, std::size_t> last;
    std::vector<std::string> ids;
    ids.reserve(objects_.size());
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        const Member& member = objects_[i];
        std::string id = member.key_escaped ? decode_key(member.key) : std::string(member.key);
        // `last` ends up with the highest index for each id, while `ids` receives an id only on
        // first sight. For a, b, a the visits are a with the value at index 2, then b with the one
        // at 1. Ids are compared decoded, so two spellings of one id count as the same.
        auto [it, inserted] = last.try_emplace(id, i);
        if (!inserted)
            it->second = i;
        else
            ids.push_back(std::move(id));
    }
    for (const std::string& id : ids) {
        const Json value = support::parse_json(objects_[last.at(id)].value);
        if (value.is_object())
            visit(id, value);
    }
}

void VaultIndex::_append_member(std::string& out, const Member& member) {
    out += '"';
    out += member.key;
    out += "\":";
    // Compact values are copied without parsing, which keeps untouched blobs cheap to write; only
    // the others take the trip through the parser and the writer.
    if (member.value_compact)
        out += member.value;
    else
        out += support::parse_json(member.value).dump();
}

std::string VaultIndex::serialize() const {
    std::size_t size = 2;
    for (const Member& member : top_level_)
        size += member.key.size() + member.value.size() + 4;
    // Four extra bytes per member cover the two quotes, the colon and the comma, so the output is
    // reserved in one go. Values that get reprinted may differ in length, which makes this an
    // estimate.
    for (const Member& blob : objects_)
        size += blob.key.size() + blob.value.size() + 4;

    std::string out;
    out.reserve(size + 2);
    out += '{';
    bool first = true;
    for (const Member& member : top_level_) {
        if (!first)
            out += ',';
        first = false;
        // The `objects` member has an empty value while the map flag is set, so its content must
        // come from objects_; appending it like the others would leave nothing after the colon.
        if (objects_is_map_ && member.key == OBJECTS_KEY) {
            out += "\"objects\":{";
            for (std::size_t i = 0; i < objects_.size(); ++i) {
                if (i > 0)
                    out += ',';
                _append_member(out, objects_[i]);
            }
            out += '}';
        } else {
            _append_member(out, member);
        }
    }
    out += '}';
    return out;
}

}  // namespace vault
