// The linear JSON reader: the same tree, the same errors as the JSON library's own parse, and
// nesting bounded.
#include "support/json_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

// The library's verdict for `text`: its tree written compactly, or its error.
struct Verdict {
    bool parsed = false;
    std::string written;
    std::string message;
    std::size_t byte = 0;
};

Verdict library_verdict(const std::string& text) {
    Verdict verdict;
    try {
        verdict.written = Json::parse(text).dump();
        verdict.parsed = true;
    } catch (const Json::parse_error& error) {
        verdict.message = error.what();
        verdict.byte = error.byte;
    } catch (const Json::exception& error) {
        verdict.message = error.what();
    }
    return verdict;
}

std::string nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

// An object of `count` members "k0".."k{count-1}" where every seventh key repeats an earlier
// one, so that objects large enough for the hash pass hold repeats too.
std::string wide_object_with_repeats(int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        const int key = i % 7 == 6 ? i / 2 : i;
        text += "\"k" + std::to_string(key) + "\":[" + std::to_string(i) + "]";
    }
    return text + "}";
}

TEST(ParseJson, GivesTheLibrarysTreeForTheSameText) {
    const std::vector<std::string> texts = {
        "null", "true", " false ", "0", "-0", "12", "-9223372036854775808",
        "18446744073709551615", "1.5e3", "123456789012345678901234567890", R"("")",
        R"("caf\u00e9 \ud83d\ude00 \" \\ \/ \b\f\n\r\t")", "\"d\xC3\xA9j\xC3\xA0\"", "[]", "{}",
        " [ 1 , [ 2 , [ ] ] , { } ] ", R"({"b":1,"a":{"d":[true,null],"c":"x"}})",
        // A repeated key keeps the last value at the first key's place, in small and large
        // objects alike, and at every level.
        R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"b":0,"a":{"y":2},"a":[4]})",
        R"([{"n":1,"n":{"n":2,"n":3}}])", wide_object_with_repeats(9),
        wide_object_with_repeats(3000), "[" + wide_object_with_repeats(40) + ",{}]",
        nested(64, "[", "1", "]"), nested(63, "{\"a\":", "{}", "}")};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        const Verdict expected = library_verdict(text);
        ASSERT_TRUE(expected.parsed) << expected.message;
        EXPECT_EQ(parse_json(text).dump(), expected.written);
    }
}

TEST(ParseJson, RefusesWhatTheLibraryRefusesWithItsMessageAndPosition) {
    const std::vector<std::string> texts = {
        "", " ", "[", "]", "{", R"({"a")", R"({"a":})", R"({"a":1,})", "[1,]", "[1 2]", "01",
        "1.", "-", "tru", "nul", "[1]]", "{} x", R"("\x")", R"("\u12")", R"("\ud83d")",
        "\"tab\there\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF5\x80\x80\x80\"",
        "\"\xE2\x82\"", "// comment\n1", "[1] /* comment */", R"({1:2})", "'a'", "1e999",
        R"({"server_auth":{"issued_token":"secret)"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const Verdict expected = library_verdict(text);
        ASSERT_FALSE(expected.parsed);
        try {
            parse_json(text);
            ADD_FAILURE() << "accepted";
        } catch (const JsonParseError& error) {
            EXPECT_EQ(error.fault(), JsonParseError::Fault::syntax);
            EXPECT_EQ(error.what(), expected.message);
            if (expected.byte != 0) {
                EXPECT_EQ(error.byte(), expected.byte);
            }
            EXPECT_GT(error.byte(), 0u);
        }
    }
}

TEST(ParseJson, RefusesNestingDeeperThanAllowedWithoutQuotingTheText) {
    struct Case {
        std::string text;
        int max_depth;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {nested(kMaxJsonDepth, "[", "", "]"), kMaxJsonDepth, true},
        {nested(kMaxJsonDepth + 1, "[", "", "]"), kMaxJsonDepth, false},
        {nested(kMaxJsonDepth + 1, "{\"a\":", "1", "}"), kMaxJsonDepth, false},
        // Refused when the limit is passed, before the rest is read: the text need not end.
        {nested(1000000, "[", "", ""), kMaxJsonDepth, false},
        {nested(200000, "[{\"k\":", "\"v\"", "}]"), kMaxJsonDepth, false},
        {"[[1]]", 2, true},
        {"[[[1]]]", 2, false},
        {R"({"a":[{}]})", 2, false},
        {"7", 0, true},
        {"[]", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + " at most " + std::to_string(c.max_depth));
        if (c.accepted) {
            EXPECT_NO_THROW(parse_json(c.text, {.max_depth = c.max_depth}));
            continue;
        }
        try {
            parse_json(c.text, {.max_depth = c.max_depth});
            ADD_FAILURE() << "accepted";
        } catch (const JsonParseError& error) {
            EXPECT_EQ(error.fault(), JsonParseError::Fault::too_deep);
            EXPECT_STREQ(error.what(), "JSON invalide: imbrication trop profonde.");
        }
    }
}

TEST(ParseJson, RefusesMoreValuesThanAllowedWithoutQuotingTheText) {
    struct Case {
        std::string text;
        std::size_t max_values;
        bool accepted;
    };
    const std::vector<Case> cases = {
        // The array and its three elements.
        {"[0,1,2]", 4, true},
        {"[0,1,2]", 3, false},
        // Keys do not count; members' values, containers and scalars do.
        {R"({"a":{"b":[]},"c":"x"})", 4, true},
        {R"({"a":{"b":[]},"c":"x"})", 3, false},
        // Refused when the count is passed, before the rest is read: the text need not end.
        {"[{},{},{},{},", 3, false},
        {"null", 1, true},
        {"null", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " at most " + std::to_string(c.max_values));
        if (c.accepted) {
            EXPECT_EQ(parse_json(c.text, {.max_values = c.max_values}).dump(),
                      Json::parse(c.text).dump());
            continue;
        }
        try {
            parse_json(c.text, {.max_values = c.max_values});
            ADD_FAILURE() << "accepted";
        } catch (const JsonParseError& error) {
            EXPECT_EQ(error.fault(), JsonParseError::Fault::too_many_values);
            EXPECT_STREQ(error.what(), "JSON invalide: trop de valeurs.");
        }
    }
}

TEST(ParseJson, ReadsLargeAdversarialShapesWhole) {
    // Shapes that took the library's depth-limited parse quadratic time: a long array of
    // empty objects and an object of many members. Each is read whole, in order.
    constexpr int kCount = 300000;
    std::string empties = "[";
    std::string members = "{";
    for (int i = 0; i < kCount; ++i) {
        empties += i == 0 ? "{}" : ",{}";
        members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":" + std::to_string(i);
    }
    empties += "]";
    members += "}";

    const Json array = parse_json(empties);
    ASSERT_EQ(array.size(), static_cast<std::size_t>(kCount));
    EXPECT_TRUE(array.back().is_object() && array.back().empty());

    const Json object = parse_json(members);
    ASSERT_EQ(object.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(object.begin().key(), "0");
    EXPECT_EQ(object.back(), kCount - 1);
    EXPECT_EQ(object.at("123456"), 123456);
}

}  // namespace
}  // namespace support
