/*
 * Checks how a response body becomes JSON and what a refusal may say. Each test fills
 * Response::body by hand, without a network, and calls json(), which returns the tree or throws
 * std::runtime_error. The message carries the kind of fault and, for syntax errors, a byte
 * position, because a body can hold tokens that would otherwise reach whoever prints the error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"

namespace support::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ResponseJson, ParseErrorsNeverQuoteTheBody) {
    Response response;
    // The text stops inside the string, so the token being read at the fault is the secret itself.
    response.body = R"({"server_auth": {"issued_token": "secret-token-value)";
    try {
        response.json();
        FAIL() << "a truncated body parsed";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("Réponse JSON invalide"));
        EXPECT_THAT(error.what(), Not(HasSubstr("secret")));
    }
}

TEST(ResponseJson, DeepNestingIsRefusedNotRecursedInto) {
    Response response;
    response.body = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(response.json(), std::runtime_error);
    response.body = std::string(60, '[') + std::string(60, ']');
    EXPECT_TRUE(response.json().is_array());
}

TEST(ResponseJson, RefusalsNameOnlyTheFaultAndItsPosition) {
    // Positions count bytes from 1: the first body has 14 bytes and fails at 15, one past its end;
    // the third fails at 10, where a second value starts.
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {R"({"token": "abc)", "Réponse JSON invalide (octet 15)."},
        {"", "Réponse JSON invalide (octet 1)."},
        {R"({"a": 1} {"b": 2})", "Réponse JSON invalide (octet 10)."},
        {R"({"vault_key": 1e999})", "Réponse JSON invalide (octet 19)."},
        {std::string(65, '[') + std::string(65, ']'),
         "Réponse JSON invalide: imbrication trop profonde."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Response response;
        response.body = c.body;
        try {
            response.json();
            ADD_FAILURE() << "parsed";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(ResponseJson, AMillionValuesAtMost) {
    // The array counts one: 999 999 elements make a million values.
    const auto zeros = [](std::size_t count) {
        std::string text = "[0";
        for (std::size_t i = 1; i < count; ++i)
            text += ",0";
        return text + "]";
    };
    Response response;
    response.body = zeros(999'999);
    EXPECT_EQ(response.json().size(), 999'999u);
    // One element more makes 1,000,001 values with the array, one past the limit.
    response.body = zeros(1'000'000);
    try {
        response.json();
        FAIL() << "parsed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Réponse JSON invalide: trop de valeurs.");
    }
}

}  // namespace
}  // namespace support::http
