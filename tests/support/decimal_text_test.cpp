// Decimal numbers read back from text, through from_chars and through the classic-locale
// stream the macOS builds use: both readings give the same double, or both refuse.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/decimal_text.hpp"

namespace {

struct DecimalCase {
    const char* text;
    std::optional<double> expected;
};

TEST(DecimalText, BothReadingsGiveTheSameNumberOrRefuseTheSameText) {
    const DecimalCase cases[] = {
        {"0", 0.0},
        {"12", 12.0},
        {"-3.25", -3.25},
        {"120.40", 120.40},
        {"0.1", 0.1},
        {"1767571200.123456", 1767571200.123456},
        {"5e3", 5000.0},
        {"2.5E-2", 0.025},
        {".5", 0.5},
        {"7.", 7.0},
        {"", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"0x10", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e999", std::nullopt},
        {"12abc", std::nullopt},
    };
    for (const DecimalCase& c : cases) {
        EXPECT_EQ(support::decimal_of(c.text), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(support::decimal_of_by_stream(c.text), c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
