/*
 * Changes nothing and reports 0, the value for no limit.
 */
#include "support/descriptor_limit.hpp"

namespace support {

std::uint64_t raise_descriptor_limit() {
    return 0;
}

}  // namespace support
