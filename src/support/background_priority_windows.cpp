// The calling thread's lowest priorities on Windows. See background_priority.hpp.
#include "support/background_priority.hpp"

#include <windows.h>

namespace support::background_priority {

Applied lower_current_thread() {
    // One call lowers the thread's I/O, memory and processor priorities together.
    const bool done = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
    return Applied{done, done};
}

Applied current_thread() {
    // Windows reports the processor priority only; background mode sets it to idle.
    const bool idle = GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE;
    return Applied{idle, idle};
}

}  // namespace support::background_priority
