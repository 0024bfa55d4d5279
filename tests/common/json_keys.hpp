// The member names of a JSON record in their order, for tests of wire and store key orders.
#pragma once

#include <string>
#include <vector>

#include "support/json_values.hpp"

namespace test_support {

inline std::vector<std::string> keys_of(const support::Json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end() && record.is_object(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

}  // namespace test_support
