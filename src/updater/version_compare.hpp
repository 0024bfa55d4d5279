// Version comparison of the update units: a version text is read as a list of up to four
// integers taken from its digit runs, and two lists compare after the shorter one is padded
// with zeros. An absent version reads as (0). The rule is the heartbeat's own
// (support/version), so the scheduler and the heartbeat always agree. Pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace updater {

// "1.1.0" -> (1, 1, 0); "ver2.0-rc3" -> (2, 0, 3); "beta", "" or absent -> (0).
std::vector<unsigned long long> _version_tuple(std::optional<std::string_view> version);

// -1 when `current` is lower than `other`, 0 when they are equal, 1 when it is higher.
int compare_versions(std::optional<std::string_view> current,
                     std::optional<std::string_view> other);

}  // namespace updater
