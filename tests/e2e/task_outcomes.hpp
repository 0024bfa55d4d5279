// What the simulator's platform holds of the tasks an end-to-end test queued (completed or
// failed, by id), how many object files a node's vault folder holds, and the return-then-delete
// round trip of a stored blob that the tests of each release's node share.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// Queues the return of the stored blob `blob`, then its deletion, each awaited by `wait` (a
// bounded wait on its condition; false when it gave up, `context` then says what the node
// printed), and checks that the platform got the blob back intact, that the vault
// (`vault_objects` counts its files) is empty after, and that no integrity incident was raised.
// Call it through ASSERT_NO_FATAL_FAILURE.
inline void return_then_delete(platform_sim::PlatformModel& model, const std::string& blob,
                               const std::function<bool(const std::function<bool()>&)>& wait,
                               const std::function<std::size_t()>& vault_objects,
                               const std::function<std::string()>& context) {
    const long long give_back =
        model.queue_task({{"type_operation", "recuperer_blob"}, {"identifiant_blob", blob}});
    ASSERT_TRUE(wait([&] { return finished_task(model, give_back).has_value(); })) << context();
    EXPECT_TRUE(task_completed(model, give_back)) << finished_task(model, give_back)->dump();
    ASSERT_EQ(model.returned_blobs().size(), 1u);
    EXPECT_EQ(model.returned_blobs()[0]["verdict"], "ok") << model.returned_blobs()[0].dump();

    const long long remove =
        model.queue_task({{"type_operation", "supprimer_blob"}, {"identifiant_blob", blob}});
    ASSERT_TRUE(wait([&] { return finished_task(model, remove).has_value(); })) << context();
    EXPECT_TRUE(task_completed(model, remove)) << finished_task(model, remove)->dump();
    EXPECT_EQ(vault_objects(), 0u);
    EXPECT_TRUE(model.security_events().empty());
}

}  // namespace e2e
