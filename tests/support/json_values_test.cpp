/*
 * Pins down the reading of loosely typed JSON: which values count as empty, and how a value
 * becomes text, an integer, a number or a truth value. Lookups chain into the conversions: member
 * gives nullptr when it finds nothing, and or_else and truth_of take that result without a check
 * by the caller.
 */
#include "support/json_values.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(JsonValues, EmptyRule) {
    for (const Json& empty : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""),
                              Json::array(), Json::object()}) {
        EXPECT_TRUE(is_empty(empty)) << empty.dump();
    }
    // Emptiness looks at the value itself, not inside it: an array holding 0 and an object holding
    // null are full.
    for (const Json& full : {Json(true), Json(-1), Json(0.5), Json(" "), Json::array({0}),
                             Json{{"a", nullptr}}}) {
        EXPECT_FALSE(is_empty(full)) << full.dump();
    }
    EXPECT_TRUE(is_empty(nullptr));
}

TEST(JsonValues, MemberAndElse) {
    Json record = {{"a", 0}, {"b", "x"}};
    // A member that is present but empty gives way to the default too: 0 yields "B".
    EXPECT_EQ(or_else(member(record, "a"), "B"), "B");
    EXPECT_EQ(or_else(member(record, "b"), "B"), "x");
    EXPECT_EQ(or_else(member(record, "missing"), 3), 3);
    EXPECT_EQ(member(Json::array({1}), "a"), nullptr);
    EXPECT_EQ(member(Json("text"), "a"), nullptr);
}

TEST(JsonValues, AsText) {
    EXPECT_EQ(as_text(Json("é x")), "é x");
    EXPECT_EQ(as_text(Json(42)), "42");
    EXPECT_EQ(as_text(Json(2.5)), "2.5");
    EXPECT_EQ(as_text(Json(true)), "true");
    EXPECT_EQ(as_text(Json(nullptr)), "");
    EXPECT_EQ(as_text(nullptr), "");
    EXPECT_EQ(as_text(Json::array({1, "a"})), "[1,\"a\"]");
}

TEST(JsonValues, IntegerOf) {
    EXPECT_EQ(integer_of(Json(12)), 12);
    EXPECT_EQ(integer_of(Json(12.9)), 12);
    EXPECT_EQ(integer_of(Json(-12.9)), -12);
    EXPECT_EQ(integer_of(Json(" 15 ")), 15);
    EXPECT_EQ(integer_of(Json("-3")), -3);
    // Text must hold a whole integer, so "12.5" is refused although the number 12.9 truncates to
    // 12. The last value, 2^64 - 1, exceeds a signed 64-bit integer.
    for (const Json& bad : {Json("12.5"), Json("abc"), Json(""), Json(true), Json(nullptr),
                            Json::array(), Json(1e300), Json("99999999999999999999"),
                            Json(18446744073709551615ull)}) {
        EXPECT_THROW(integer_of(bad), std::invalid_argument) << bad.dump();
    }
}

TEST(JsonValues, NumberOfAndTruth) {
    EXPECT_DOUBLE_EQ(number_of(Json(3)), 3.0);
    EXPECT_DOUBLE_EQ(number_of(Json("4.25")), 4.25);
    EXPECT_THROW(number_of(Json("x")), std::invalid_argument);
    EXPECT_THROW(number_of(Json::object()), std::invalid_argument);
    Json record = {{"yes", "oui"}, {"no", 0}};
    EXPECT_TRUE(truth_of(member(record, "yes")));
    EXPECT_FALSE(truth_of(member(record, "no")));
    EXPECT_FALSE(truth_of(member(record, "absent")));
}

}  // namespace
}  // namespace support
