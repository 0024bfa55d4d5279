// The nesting and the count of values of a parsed JSON tree, found without recursion: the fuzz
// targets compare the node's bounded readers with the JSON library's unbounded parse, whose
// trees may nest as deep as the input is long.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "support/json_values.hpp"

namespace fuzzing {

// How many containers enclose one another at most (`[[1]]` nests 2, a scalar 0).
inline std::size_t json_depth(const support::Json& tree) {
    std::size_t deepest = 0;
    std::vector<std::pair<const support::Json*, std::size_t>> pending = {{&tree, 0}};
    while (!pending.empty()) {
        const auto [value, enclosing] = pending.back();
        pending.pop_back();
        if (!value->is_structured())
            continue;
        deepest = std::max(deepest, enclosing + 1);
        for (const support::Json& child : *value)
            pending.emplace_back(&child, enclosing + 1);
    }
    return deepest;
}

// How many values the tree holds: each scalar, array and object counts one.
inline std::size_t json_values(const support::Json& tree) {
    std::size_t count = 0;
    std::vector<const support::Json*> pending = {&tree};
    while (!pending.empty()) {
        const support::Json* value = pending.back();
        pending.pop_back();
        ++count;
        if (value->is_structured())
            for (const support::Json& child : *value)
                pending.push_back(&child);
    }
    return count;
}

}  // namespace fuzzing
