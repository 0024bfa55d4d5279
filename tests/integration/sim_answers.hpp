// Scripted simulator answers, built field by field (SimAnswer has more members than a test
// usually sets).
#pragma once

#include <string>
#include <utility>

#include "sim_types.hpp"
#include "support/json_values.hpp"

namespace test_support {

inline platform_sim::SimAnswer answer_of(int status, std::string content_type, std::string body) {
    platform_sim::SimAnswer answer;
    answer.status = status;
    answer.content_type = std::move(content_type);
    answer.body = std::move(body);
    return answer;
}

// A JSON answer with the given status.
inline platform_sim::SimAnswer json_answer(const support::Json& body, int status = 200) {
    return answer_of(status, "application/json", body.dump());
}

}  // namespace test_support
