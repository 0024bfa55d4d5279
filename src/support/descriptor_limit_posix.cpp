/*
 * Raises the process's soft limit on open descriptors to its hard limit. A refused raise leaves
 * the old limit as the result; an unreadable or infinite one gives 0.
 */
#include "support/descriptor_limit.hpp"

#include <sys/resource.h>

namespace support {

std::uint64_t raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace support
