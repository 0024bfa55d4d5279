// The text of the HttpError an action throws, for the HTTP client's tests; a test failure when
// it throws none.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/http_client.hpp"

namespace http_test {

inline std::string error_text_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const support::http::HttpError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no HttpError was thrown";
    return {};
}

}  // namespace http_test
