/*
 * Turns an absent version into an empty text before passing it to the shared parser and
 * comparison, so a missing version and an empty one give the same result.
 */
#include "updater/version_compare.hpp"

#include "support/version.hpp"

namespace updater {

std::vector<unsigned long long> _version_tuple(std::optional<std::string_view> version) {
    return support::_to_version_tuple(version.value_or(std::string_view()));
}

int compare_versions(std::optional<std::string_view> current,
                     std::optional<std::string_view> other) {
    return support::_compare_versions(current.value_or(std::string_view()),
                                            other.value_or(std::string_view()));
}

}  // namespace updater
