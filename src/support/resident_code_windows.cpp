// On Windows the memory manager trims a quiet process's working set by itself.
#include "support/resident_code.hpp"

namespace support::resident_code {

void release_start_up_pages() noexcept {}

void release_pages_of(const std::filesystem::path&) noexcept {}

}  // namespace support::resident_code
