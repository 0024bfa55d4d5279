// The index document: what it reads, what it refuses, and that it writes exactly what a
// general ordered JSON tree would write for the same text.
#include "vault/vault_index.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/json_parse.hpp"
#include "support/json_values.hpp"

namespace {
using support::Json;
using vault::VaultIndex;

// What the index must serialise to: the text read into an ordered tree, the two defaulted
// keys added at the end, written compactly.
std::string reference_serialisation(const std::string& text) {
    Json tree = Json::parse(text);
    if (!tree.contains("version"))
        tree["version"] = "v1";
    if (!tree.contains("objects"))
        tree["objects"] = Json::object();
    return tree.dump();
}

TEST(VaultIndexTest, WritesWhatAnOrderedTreeWritesForTheSameText) {
    const std::string cases[] = {
        R"({"version":"v1","objects":{}})",
        R"({"objects":{"b":{"mode":"single"},"a":{"mode":"single"}},"version":"v1"})",
        R"({"extra":[1,2,{"x":null}],"version":"v2"})",
        R"({})",
        // Blanks anywhere, in values too.
        " {\n \"version\" : \"v1\" ,\n \"objects\" : { \"id\" : { \"paths\" : [ \"a\" , \"b\" ] } } }\n",
        // Escapes the writer does not use, and characters outside ASCII.
        R"({"objects":{"caf\u00e9":{"p":"a\/b","s":"\u00e9t\u00E9"},"é":{}}})",
        // Control characters, as the writer escapes them and otherwise.
        R"({"objects":{"c\u0001":{"t":"a\nb\u001f\u0000"}}})",
        // Numbers the writer would write differently.
        R"({"objects":{"n":{"size_bytes":1.0e3,"z":-0,"big":123456789012345678901234}}})",
        R"({"objects":{"n":{"size_bytes":123456789012345678,"neg":-42,"f":0.5,"t":true,"fa":false}}})",
        // Surrogate pairs and escaped keys go to the general parser.
        R"({"obj\u0065cts":{"\ud83d\ude00":{"a":1}},"version":"v1"})",
        // Top-level repeated key: the last value counts, at the first place.
        R"({"version":"v0","objects":{},"version":"v3"})",
        // `objects` not a map.
        R"({"version":"v1","objects":[1,2]})",
        // Deep nesting inside a descriptor.
        R"({"objects":{"d":{"a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}}})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(VaultIndex::parse(text).serialize(), reference_serialisation(text));
    }
}

TEST(VaultIndexTest, RefusesWhatIsNotAStrictUtf8JsonObject) {
    const std::string malformed[] = {
        "",
        "{",
        R"({"objects":{"a":{}},})",
        R"({"objects":{"a":{}}} x)",
        R"({"objects":{"a":{"mode":"single",}}})",
        R"({"objects":{"a":01}})",
        R"({"objects":{"a":"\x"}})",
        R"({"objects":{"a":"\u12"}})",
        "{\"objects\":{\"a\":\"tab\there\"}}",
        "{\"objects\":{\"a\":\"\xC0\x80\"}}",          // overlong
        "{\"objects\":{\"a\":\"\xED\xA0\x80\"}}",      // a surrogate in UTF-8
        "{\"objects\":{\"a\":\"\xF5\x80\x80\x80\"}}",  // above U+10FFFF
        "{\"objects\":{\"\x80\":{}}}",                 // a lone continuation byte
        "{\"objects\":{\"a\":\"\xE2\x82\"}}",          // a cut sequence
        R"({"objects":{"a":tru}})",
    };
    for (const std::string& text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_THROW(VaultIndex::parse(text), support::JsonParseError);
    }
    // A number beyond a double's range is refused, as the general parser refuses it.
    EXPECT_ANY_THROW(VaultIndex::parse(R"({"objects":{"a":{"size_bytes":0.5e999}}})"));
    EXPECT_ANY_THROW(VaultIndex::parse(R"({"objects":{"a":{"size_bytes":-1e400}}})"));
    for (const std::string text : {"[]", "\"v1\"", "42", "null"}) {
        SCOPED_TRACE(text);
        try {
            VaultIndex::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Index coffre invalide.");
        }
    }
}

// A top level of `count` members "t0".."t{count-1}", then `objects` and a repeat of "t1".
std::string wide_top_level(int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i)
        text += "\"t" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + R"("objects":{"a":{"n":1}},"t1":"again"})";
}

TEST(VaultIndexTest, WideOrDeepTextsStayReadableOrAreRefusedCleanly) {
    // Many top-level members leave the fast pass; the result is the same.
    for (int count : {3, 15, 16, 40}) {
        SCOPED_TRACE(count);
        const std::string text = wide_top_level(count);
        EXPECT_EQ(VaultIndex::parse(text).serialize(), reference_serialisation(text));
    }
    // Far too many to compare with an ordered tree, which would take quadratic time: read
    // whole, the repeated key at its first place.
    const VaultIndex wide = VaultIndex::parse(wide_top_level(200000));
    EXPECT_EQ(wide.descriptor("a")->dump(), R"({"n":1})");
    const std::string written = wide.serialize();
    const std::string head = R"({"t0":0,"t1":"again","t2":2,)";
    const std::string tail = R"(,"t199999":199999,"objects":{"a":{"n":1}},"version":"v1"})";
    EXPECT_EQ(written.substr(0, head.size()), head);
    ASSERT_GT(written.size(), tail.size());
    EXPECT_EQ(written.substr(written.size() - tail.size()), tail);

    // A descriptor of many members is read whole.
    std::string members;
    for (int i = 0; i < 200000; ++i)
        members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":" + std::to_string(i);
    const VaultIndex big = VaultIndex::parse(R"({"objects":{"b":{)" + members + "}}}");
    EXPECT_EQ(big.descriptor("b")->size(), 200000u);

    // Nesting deeper than any index holds is refused, never recursed into.
    for (const std::size_t depth : {std::size_t{65}, std::size_t{1000000}}) {
        SCOPED_TRACE(depth);
        const std::string deep = R"({"objects":{"d":)" + std::string(depth, '[') +
                                 std::string(depth, ']') + "}}";
        try {
            VaultIndex::parse(deep);
            ADD_FAILURE() << "accepted";
        } catch (const support::JsonParseError& error) {
            EXPECT_EQ(error.fault(), support::JsonParseError::Fault::too_deep);
        }
    }
    const std::string deep_enough =
        R"({"objects":{"d":)" + std::string(60, '[') + std::string(60, ']') + "}}";
    EXPECT_EQ(VaultIndex::parse(deep_enough).serialize(), reference_serialisation(deep_enough));
}

TEST(VaultIndexTest, DescriptorsAreObjectsUnderTheirIdLastRepeatCounting) {
    const VaultIndex index = VaultIndex::parse(
        R"({"version":"v1","objects":{"a":{"mode":"single"},"list":[1],"text":"x","dup":{"n":1},"dup":{"n":2}}})");
    EXPECT_EQ(index.descriptor("a")->dump(), R"({"mode":"single"})");
    EXPECT_FALSE(index.descriptor("list"));
    EXPECT_FALSE(index.descriptor("text"));
    EXPECT_FALSE(index.descriptor("missing"));
    EXPECT_EQ(index.descriptor("dup")->dump(), R"({"n":2})");

    EXPECT_FALSE(VaultIndex::parse(R"({"objects":[{"a":{}}]})").descriptor("a"));
    EXPECT_FALSE(VaultIndex::make_default().descriptor("a"));
}

TEST(VaultIndexTest, PutKeepsAnIdsPlaceAndAppendsNewOnes) {
    VaultIndex index = VaultIndex::parse(
        R"({"version":"v1","objects":{"a":{"n":1},"b":"not an object","c":{"n":3},"c":{"n":4}},"z":0})");
    index.put("b", Json{{"n", 2}});
    index.put("c", Json{{"n", 5}});
    index.put("new", Json{{"n", 6}});
    EXPECT_EQ(index.serialize(),
              R"({"version":"v1","objects":{"a":{"n":1},"b":{"n":2},"c":{"n":5},"new":{"n":6}},"z":0})");

    EXPECT_TRUE(index.erase("a"));
    EXPECT_FALSE(index.erase("a"));
    EXPECT_EQ(index.serialize(), R"({"version":"v1","objects":{"b":{"n":2},"c":{"n":5},"new":{"n":6}},"z":0})");

    // `objects` that is not a map becomes one, at its place.
    VaultIndex odd = VaultIndex::parse(R"({"objects":7,"version":"v1"})");
    EXPECT_FALSE(odd.erase("x"));
    odd.put("x", Json::object());
    EXPECT_EQ(odd.serialize(), R"({"objects":{"x":{}},"version":"v1"})");

    EXPECT_EQ(VaultIndex::make_default().serialize(), R"({"version":"v1","objects":{}})");
}

TEST(VaultIndexTest, IdsThatNeedEscapingRoundTrip) {
    const std::string ids[] = {"quote\"d", "back\\slash", "café", "ctrl\x01", "tab\t", "😀"};
    VaultIndex index = VaultIndex::make_default();
    for (const std::string& id : ids)
        index.put(id, Json{{"id", id}});
    const std::string written = index.serialize();
    EXPECT_EQ(written, reference_serialisation(written));

    VaultIndex reread = VaultIndex::parse(written);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(reread.descriptor(id));
        EXPECT_EQ(reread.descriptor(id)->at("id"), id);
    }
    reread.put("café", Json{{"id", "again"}});
    EXPECT_TRUE(reread.erase("quote\"d"));
    EXPECT_EQ(VaultIndex::parse(reread.serialize()).descriptor("café")->at("id"), "again");
    EXPECT_FALSE(VaultIndex::parse(reread.serialize()).descriptor("quote\"d"));
}

}  // namespace
