// Windows: the console's output code page set to UTF-8 (65001) for this process's console.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "support/console.hpp"

namespace support::console {

void use_utf8_output() noexcept {
    (void)::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace support::console
