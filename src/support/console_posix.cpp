// POSIX terminals show the bytes they get: nothing to set.
#include "support/console.hpp"

namespace support::console {

void use_utf8_output() noexcept {}

}  // namespace support::console
