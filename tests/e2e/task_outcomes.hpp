// What the simulator's platform holds of the tasks an end-to-end test queued (completed or
// failed, by id), and how many object files a node's vault folder holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform_model.hpp"
#include "support/json_values.hpp"

namespace e2e {

// The task of id `id` once the platform has it back, completed or failed.
inline std::optional<support::Json> finished_task(const platform_sim::PlatformModel& model,
                                                  long long id) {
    for (const auto& list : {model.completed_tasks(), model.failed_tasks()}) {
        for (const support::Json& task : list) {
            if (task["task"]["id"].get<long long>() == id) {
                return task;
            }
        }
    }
    return std::nullopt;
}

inline bool task_completed(const platform_sim::PlatformModel& model, long long id) {
    for (const support::Json& task : model.completed_tasks()) {
        if (task["task"]["id"].get<long long>() == id) {
            return true;
        }
    }
    return false;
}

// The regular files below `objects` (a vault's "objects" folder); 0 when it is missing.
inline std::size_t object_files(const std::filesystem::path& objects) {
    std::size_t count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(objects, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        count += it->is_regular_file(ignored) ? 1 : 0;
    }
    return count;
}

}  // namespace e2e
